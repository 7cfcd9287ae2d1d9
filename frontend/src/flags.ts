// The page flags the server injects; read once at load.
export interface Flags {
  backend: boolean;
  accountLogin: boolean;
}

export function readFlags(w: unknown = window): Flags {
  const g = w as { __VORN_BACKEND__?: unknown; __VORN_ACCOUNT_LOGIN__?: unknown };
  return { backend: g.__VORN_BACKEND__ === true, accountLogin: g.__VORN_ACCOUNT_LOGIN__ === true };
}

export const storage = {
  get(key: string): string | null {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string): void {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      // Private windows may refuse storage; the setting then lasts for the page only.
    }
  },
};

export const SESSION_KEY = "vorn.server-session.changed";
export const THEME_KEY = "vorn.theme";
export const AUTO_CHECK_KEY = "vorn.updates.check-automatically";
