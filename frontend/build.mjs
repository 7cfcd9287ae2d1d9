// Builds the interface into dist/ (or --out DIR), runs the unit tests (--unit) or serves it for
// development (--dev) with the API proxied to a running program.
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const MAX_DIST_BYTES = 1024 * 1024;

const common = {
  entryPoints: [path.join(here, "src/main.tsx")],
  bundle: true,
  format: "iife",
  target: ["chrome79", "firefox78"],
  jsx: "automatic",
  jsxImportSource: "preact",
  charset: "utf8",
  legalComments: "none",
  sourcemap: false,
  logLevel: "warning",
};

function pageFor(js, css, extraHead = "") {
  const template = fs.readFileSync(path.join(here, "src/index.html"), "utf8");
  return template
    .replace("%STYLESHEET%", "./" + css)
    .replace("%SCRIPT%", "./" + js)
    .replace("</head>", extraHead + "</head>");
}

function namesOf(metafile, outdir) {
  let js = "";
  let css = "";
  for (const out of Object.keys(metafile.outputs)) {
    const rel = path.relative(outdir, out).split(path.sep).join("/");
    if (rel.endsWith(".js")) js = rel;
    if (rel.endsWith(".css")) css = rel;
  }
  return { js, css };
}

async function build(outdir) {
  fs.rmSync(outdir, { recursive: true, force: true });
  const result = await esbuild.build({
    ...common,
    outdir,
    entryNames: "assets/[name]-[hash]",
    minify: true,
    metafile: true,
  });
  const { js, css } = namesOf(result.metafile, outdir);
  fs.writeFileSync(path.join(outdir, "index.html"), pageFor(js, css));
  let total = 0;
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else total += fs.statSync(p).size;
    }
  };
  walk(outdir);
  if (total > MAX_DIST_BYTES) {
    console.error(`build: dist holds ${total} bytes, more than ${MAX_DIST_BYTES}`);
    process.exit(1);
  }
  console.log(`build: ${path.relative(process.cwd(), outdir) || "."}: ${js}, ${css} (${total} bytes)`);
}

function testFiles(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...testFiles(p));
    else if (/_test\.tsx?$/.test(e.name)) out.push(p);
  }
  return out.sort();
}

async function unit() {
  const outdir = fs.mkdtempSync(path.join(os.tmpdir(), "vorn-ui-unit-"));
  try {
    const files = testFiles(path.join(here, "src"));
    await esbuild.build({
      entryPoints: files,
      outdir,
      outbase: path.join(here, "src"),
      bundle: true,
      platform: "node",
      format: "esm",
      outExtension: { ".js": ".mjs" },
      jsx: "automatic",
      jsxImportSource: "preact",
      logLevel: "warning",
    });
    const built = files.map((f) => path.join(outdir, path.relative(path.join(here, "src"), f)).replace(/\.tsx?$/, ".mjs"));
    const run = spawnSync(process.execPath, ["--test", ...built], { stdio: "inherit" });
    process.exitCode = run.status ?? 1;
  } finally {
    fs.rmSync(outdir, { recursive: true, force: true });
  }
}

async function dev() {
  const api = new URL(process.env.VORN_DEV_API || "http://127.0.0.1:4281");
  const port = Number(process.env.VORN_DEV_PORT || 5173);
  const outdir = fs.mkdtempSync(path.join(os.tmpdir(), "vorn-ui-dev-"));
  const ctx = await esbuild.context({
    ...common,
    outdir,
    entryNames: "assets/[name]",
    metafile: true,
    plugins: [
      {
        name: "page",
        setup(b) {
          b.onEnd((r) => {
            if (!r.metafile) return;
            const { js, css } = namesOf(r.metafile, outdir);
            const flag = "<script>window.__VORN_BACKEND__=true</script>";
            fs.writeFileSync(path.join(outdir, "index.html"), pageFor(js, css, flag));
          });
        },
      },
    ],
  });
  await ctx.watch();
  const assets = await ctx.serve({ host: "127.0.0.1", servedir: outdir });
  http
    .createServer((req, res) => {
      const toApi = (req.url || "").startsWith("/api/v1");
      const target = toApi ? api : new URL(`http://${assets.host}:${assets.port}`);
      const headers = { ...req.headers, host: target.host };
      // The program only takes API calls from its own origin.
      delete headers.origin;
      const up = http.request(
        { hostname: target.hostname, port: target.port, path: req.url, method: req.method, headers },
        (r) => {
          res.writeHead(r.statusCode || 502, r.headers);
          r.pipe(res);
        },
      );
      up.on("error", () => {
        res.writeHead(502);
        res.end();
      });
      req.pipe(up);
    })
    .listen(port, "127.0.0.1", () => console.log(`dev: http://127.0.0.1:${port} (API: ${api.origin})`));
}

const args = process.argv.slice(2);
if (args.includes("--unit")) await unit();
else if (args.includes("--dev")) await dev();
else {
  const at = args.indexOf("--out");
  await build(at >= 0 ? path.resolve(args[at + 1]) : path.join(here, "dist"));
}
