// The parent, helper and ready-mark sides of replacing the running executable.
#include "update/portable.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/crypto/hash.h"
#include "platform/fs/fs.h"
#include "platform/text/encoding.h"
#include "platform/text/unicode.h"

#ifdef _WIN32
#include "platform/os/windows/win32.h"
#undef ReplaceFile

#include "platform/error/system_text.h"
#else
// POSIX leaves it to the program to declare this variable; environmentWithout reads it.
extern char** environ;
#endif

namespace vorn::update {

using platform::Error;
using platform::Fail;
namespace fs = platform::fs;
namespace http = platform::http;
namespace process = platform::process;
namespace stdfs = std::filesystem;

namespace {

// Guards waits. Readers take a copy under the lock and then wait without holding it.
std::mutex waitsMu;
portableWaits waits;

std::string join(const std::string& dir, std::string_view name) { return (stdfs::path(dir) / name).string(); }

// Works on the text alone and resolves no links. Trailing separators go because
// "/opt/app/.vorn-apply-5/" would otherwise have an empty file name and fail the prefix checks;
// the size test keeps a lone "/" intact.
std::string clean(const std::string& path) {
  std::string out = stdfs::path(path).lexically_normal().string();
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

// Paths compare ignoring case on Windows and exactly elsewhere.
bool samePath(const std::string& a, const std::string& b) {
#ifdef _WIN32
  return platform::text::EqualFold(a, b);
#else
  return a == b;
#endif
}

std::string baseName(const std::string& path) { return stdfs::path(path).filename().string(); }

// The first error stays the main one. A failed restart is added to it, so the caller learns both
// why the update stopped and that the old program is not running.
Error joinRestart(Error err, const Status& restarted) {
  if (!restarted) return Error::Join(err, restarted.error());
  return err;
}

// Lets copyArtifact read from a local file through the reader interface used for downloads. It
// holds only a reference, so the file must outlive it.
class FileReader final : public http::Reader {
 public:
  explicit FileReader(fs::InputFile& f) : f_(f) {}
  Result<std::size_t> Read(std::span<char> into) override { return f_.Read(into.data(), into.size()); }

 private:
  fs::InputFile& f_;
};

class FileSink final : public fs::Sink {
 public:
  explicit FileSink(fs::File& f) : f_(f) {}
  Status Write(std::string_view data) override { return f_.Write(data); }

 private:
  fs::File& f_;
};

// Creating the folder is itself the test for a free name, so two updates cannot end up sharing
// one. Only a name already taken leads to another try, up to 101 in all; any other error, such as
// a folder that is not writable, returns at once.
Result<std::string> makeWorkDir(const std::string& dir) {
  for (int attempt = 0;; ++attempt) {
    std::string random = platform::crypto::RandomBytes(8);
    std::uint64_t n = 0;
    // Folds the eight bytes into one number, first byte highest: 1 then 2 gives 1 * 256 + 2 = 258.
    for (unsigned char c : random) n = n << 8 | c;
    std::string folder = join(dir, std::string(WorkDirPrefix) + std::to_string(n));
    Status st = fs::MakeDir(folder);
    if (st) return folder;
    if (!st.error().Is(fs::ErrExist) || attempt >= 100) return Fail(st.error());
  }
}

// Looks at the entry itself without following a link. Any error reads as "not there".
bool exists(const std::string& path) { return static_cast<bool>(fs::Lstat(path)); }

// Copies the current environment without one variable, leaving this process's own environment
// alone. Names compare ignoring case on every platform.
std::vector<std::string> environmentWithout(std::string_view name) {
  std::vector<std::string> env;
#ifdef _WIN32
  LPWCH block = GetEnvironmentStringsW();
  // The block is a row of NUL-terminated strings ended by an empty one, so the step is the
  // string's length plus its terminator.
  for (LPWCH p = block; p && *p; p += wcslen(p) + 1) {
    env.push_back(platform::WideToUtf8(p));
  }
  if (block) FreeEnvironmentStringsW(block);
#else
  for (char** p = environ; p && *p; ++p) env.emplace_back(*p);
#endif
  std::vector<std::string> out;
  for (auto& entry : env) {
    // Windows keeps per-drive entries that start with "=".
    std::size_t eq = entry.find('=', 1);
    // For "=C:=C:\dir" the search from index 1 finds the second "=", which makes the key "=C:"
    // instead of an empty string. An entry without "=" is a key as a whole.
    std::string_view key = std::string_view(entry).substr(0, eq);
    if (platform::text::EqualFold(key, name)) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// Holds the lock for as long as the object lives. On Windows the mutex is never owned: the
// existence of its name is the lock, and closing the last handle removes the name. The system also
// closes the handle when a helper dies, so no stale lock stays behind.
class TargetLock {
 public:
#ifdef _WIN32
  explicit TargetLock(HANDLE h) : h_(h) {}
  ~TargetLock() { CloseHandle(h_); }
  HANDLE h_;
#else
  explicit TargetLock(fs::FileLock lock) : lock_(std::move(lock)) {}
  fs::FileLock lock_;
#endif
};

// Returns a copy, so a wait already under way keeps its limits when a test sets new ones.
portableWaits currentPortableWaits() {
  std::lock_guard lock(waitsMu);
  return waits;
}

void setPortableWaits(const portableWaits& w) {
  std::lock_guard lock(waitsMu);
  waits = w;
}

Result<std::string> executablePath() { return process::ExecutablePath(); }

// Reads in 256 KiB pieces, so memory use does not grow with the program's size. The plan stores
// this text and applyPortable compares it exactly, so both sides must use this function.
Result<std::string> fileSHA(const std::string& path) {
  auto file = fs::OpenForReading(path);
  if (!file) return Fail(file.error());
  platform::crypto::SHA256Stream digest;
  auto buf = std::make_unique<char[]>(256 * 1024);
  for (;;) {
    auto n = file->Read(buf.get(), 256 * 1024);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    digest.write(std::string_view(buf.get(), *n));
  }
  (void)file->Close();
  auto sum = digest.sum();
  return platform::text::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

Status copyLocal(const std::string& source, const std::string& destination, const Artifact* artifact,
                 bool executable) {
  auto in = fs::OpenForReading(source);
  if (!in) return Fail(in.error());
  // Creation fails if the destination exists, so a copy never overwrites or mixes with an earlier
  // file.
  auto out = executable ? fs::CreateExclusiveExecutable(destination) : fs::CreateExclusive(destination);
  if (!out) return Fail(out.error());
  FileReader reader(*in);
  Status copied;
  // With an artifact, the bytes are checked while they are written, so what is checked is what
  // lands in the new file.
  if (artifact) {
    FileSink sink(*out);
    copied = copyArtifact(sink, reader, *artifact);
  } else {
    auto buf = std::make_unique<char[]>(256 * 1024);
    for (;;) {
      auto n = in->Read(buf.get(), 256 * 1024);
      if (!n) {
        copied = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      if (Status st = out->Write(std::string_view(buf.get(), *n)); !st) {
        copied = st;
        break;
      }
    }
  }
  if (!copied) {
    (void)out->Close();
    return copied;
  }
  // Close runs even when the flush failed, and both errors are kept. Success means that the data
  // reached the disk, which the later rename relies on.
  Status synced = out->Sync();
  Status closed = out->Close();
  if (!synced && !closed) return Fail(Error::Join(synced.error(), closed.error()));
  if (!synced) return synced;
  return closed;
}

Status replaceOnSameVolume(const std::string& source, const std::string& destination) {
  // System calls end a path at the first NUL and would silently act on a shorter one.
  if (source.find('\0') != std::string::npos || destination.find('\0') != std::string::npos)
    return Fail(Error("invalid argument: path contains a NUL character"));
  // A rename moves the file, so the source name is gone afterwards. At no moment is the
  // destination half written.
  if (Status st = fs::ReplaceFile(source, destination); !st) return st;
  // The rename counts once the folder entry is on the disk (write-through does it on Windows).
  return fs::SyncDir(fs::DirName(destination));
}

// Fails at once instead of waiting when another helper holds the target. The path is cleaned and
// put in lower case before hashing, so different spellings of one target give the same lock.
Result<std::shared_ptr<TargetLock>> lockTarget(const std::string& target) {
  std::string key = clean(target);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string digest = platform::crypto::SHA256Hex(key);
  const Error busy("该程序已有更新助手在运行");
#ifdef _WIN32
  // The digest gives a name of fixed length without backslashes, which a mutex name may not
  // contain after its prefix. "Local\" limits the name to the current login session.
  std::string name = "Local\\Vorn2Update-" + digest;
  std::wstring wname(name.begin(), name.end());
  HANDLE h = CreateMutexW(nullptr, FALSE, wname.c_str());
  if (h == nullptr) return Fail(Error("CreateMutexW: Windows error " + std::to_string(GetLastError())));
  // CreateMutexW also returns a valid handle when the name already exists, and only the last error
  // tells the cases apart. That handle must be closed, or it would keep the other helper's name
  // alive.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return Fail(busy);
  }
  return std::make_shared<TargetLock>(h);
#else
  // The lock file lies beside the target, so every helper of that target finds the same one.
  auto lock = fs::FileLock::Acquire(join(fs::DirName(target), ".Vorn2Update-" + digest + ".lock"));
  if (!lock) {
    if (lock.error().Is(fs::ErrLocked)) return Fail(busy);
    return Fail(lock.error());
  }
  return std::make_shared<TargetLock>(std::move(*lock));
#endif
}

Result<process::Process> startInstalled(const std::string& exe, const std::vector<std::string>& args,
                                        const std::string& readyFile) {
  process::StartOptions options;
  // An inherited ready variable is removed first. Otherwise a restarted old program could create a
  // ready mark meant for another start.
  options.Env = environmentWithout(ReadyVariable);
  if (!readyFile.empty()) options.Env->push_back(std::string(ReadyVariable) + "=" + readyFile);
  // Its own session: the program outlives the helper and whatever session started the parent.
  options.NewSession = true;
  return process::Start(exe, args, options);
}

// Starts the program without asking for a ready mark and does not wait for it, so success means
// only that the process could be started.
Status restartInstalled(const std::string& exe, const std::vector<std::string>& args) {
  auto proc = startInstalled(exe, args, "");
  if (!proc) return Fail(proc.error());
  proc->Reap();
  return {};
}

// True only if the program is still running when its ready file is seen. On false the process has
// ended or been killed, so the caller can put the old file back.
bool waitForReady(process::Process& proc, const std::string& readyFile) {
  const portableWaits w = currentPortableWaits();
  // The process's end is what the wait listens for between ticks, so a program that exits at
  // once fails at once.
  auto watch = process::ExitWatch::Open(proc.Pid());
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + w.Ready;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The last tick is cut to the time left: with 30 ms to go, it waits 30 ms and not the usual
    // 100.
    auto tick = std::min(w.ReadyTick, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    // Without a watch the loop can only sleep and look for the file, so an early exit is noticed
    // no sooner than the deadline.
    if (!watch) {
      std::this_thread::sleep_for(tick);
    } else if (auto ended = watch->Wait(tick); !ended || *ended) {
      (void)proc.Wait();
      return false;
    }
    // Checked after the exit test, so a program that writes its mark and ends within the same tick
    // still counts as failed. Only a regular file is accepted, not a folder or a link.
    auto info = fs::Lstat(readyFile);
    if (info && info->Regular) {
      proc.Reap();  // the new program runs on its own
      return true;
    }
  }
  // The program is gone before the backup moves back, so the target is no longer in use.
  (void)proc.Kill();
  (void)proc.Wait();
  return false;
}

// Runs in the helper process. Until the swap, each error leaves the target file as it was; after
// it, a failed start brings the backup back. The old program is restarted only once it is known to
// have ended and its file to be unchanged.
Status applyPortable(const std::string& workDir, const std::string& key, const std::vector<std::string>& args) {
  auto planText = fs::ReadFile(join(workDir, "plan.json"));
  if (!planText) return Fail(planText.error());
  portablePlan plan;
  if (Status st = decodeJSON(*planText, plan); !st) return st;
  stdfs::path target(plan.Target);
  // The target must lie directly beside the work directory, as /opt/app/vorn does with
  // /opt/app/.vorn-apply-7. This keeps the renames on one volume and stops a plan from naming a
  // program elsewhere.
  if (!target.is_absolute() || !samePath(clean(target.parent_path().string()), clean(fs::DirName(workDir))) ||
      plan.ParentPID < 1)
    return Fail(Error("更新目标与助手目录不在同卷同级范围"));

  auto document = fs::ReadFile(join(workDir, "manifest.json"));
  if (!document) return Fail(document.error());
  Config cfg;
  cfg.Channel = plan.Channel;
  // The plan carries no signature, so the helper verifies the manifest again with the key from its
  // command line and takes the release from there.
  cfg.PublicKey = key;
  cfg.Kind = plan.Kind;
  // The old version counts as the running one, so a manifest for the same or an older version
  // yields no release and ends the job below.
  cfg.CurrentVersion = plan.PreviousVersion;
  auto verified = cfg.VerifyManifest(*document);
  if (!verified) return Fail(verified.error());
  if (!*verified) return Fail(Error("更新助手需要更新版本的发布文件"));
  const Available& release = **verified;
  const std::string candidate = join(workDir, "candidate.exe");
  const std::string previous = join(workDir, "previous.exe");
  // Checked before "accepted" is written, so a bad candidate is reported while the parent is still
  // waiting and running.
  if (Status st = release.VerifyArtifact(candidate); !st) return st;

  auto lock = lockTarget(plan.Target);
  if (!lock) return Fail(lock.error());
  // The watch must be open before "accepted" appears. The parent may exit as soon as it sees that
  // file, and its process number could then be gone or belong to another program.
  auto parent = process::ExitWatch::Open(plan.ParentPID);
  if (!parent) return Fail(Error::Wrap("无法监控原程序退出: " + parent.error().message(), parent.error()));
  // This file tells StartPortableUpdate that the helper has taken over. From here on the parent no
  // longer waits for an error.
  auto accepted = fs::CreateExclusive(join(workDir, "accepted"));
  if (!accepted) return Fail(accepted.error());
  if (Status st = accepted->Close(); !st) return st;

  const portableWaits w = currentPortableWaits();
  auto ended = parent->Wait(w.Parent);
  // No restart here, since the old program may still be running.
  if (!ended || !*ended) return Fail(Error("程序仍在运行，更新未安装"));

  // Compares the file with the hash the parent took before it started the helper. If something
  // else replaced the program meanwhile, that newer file is left alone.
  auto current = fileSHA(plan.Target);
  if (!current || *current != plan.PreviousSHA256) return Fail(Error("当前程序文件已变化，更新未安装"));

  // The backup is a copy and not a rename, so the target path keeps a working program until the
  // swap. It is made executable because it may be moved back and run.
  if (Status st = copyLocal(plan.Target, previous, nullptr, true); !st)
    return Fail(joinRestart(st.error(), restartInstalled(plan.Target, args)));
  auto backup = fileSHA(previous);
  if (!backup || *backup != plan.PreviousSHA256)
    return Fail(joinRestart(Error("旧程序备份校验失败，更新未安装"), restartInstalled(plan.Target, args)));
  // Up to a minute may have passed while waiting for the parent, so the candidate is checked again
  // right before it is installed.
  if (Status st = release.VerifyArtifact(candidate); !st)
    return Fail(joinRestart(st.error(), restartInstalled(plan.Target, args)));
  if (Status st = replaceOnSameVolume(candidate, plan.Target); !st)
    return Fail(joinRestart(Error::Wrap("替换程序失败: " + st.error().message(), st.error()),
                            restartInstalled(plan.Target, args)));

  // The name must be exactly "ready" inside the work directory, because MarkReady refuses other
  // paths.
  const std::string ready = join(workDir, "ready");
  auto started = startInstalled(plan.Target, args, ready);
  if (started && waitForReady(*started, ready)) return {};

  // Reached when the new program did not start or gave no mark in time. If this rename fails too,
  // the message names the backup so that it can be restored by hand.
  if (Status st = replaceOnSameVolume(previous, plan.Target); !st)
    return Fail(Error::Wrap("新版本启动失败且恢复旧程序失败，旧程序备份位于 " + previous + ": " + st.error().message(),
                            st.error()));
  if (Status st = restartInstalled(plan.Target, args); !st)
    return Fail(Error::Wrap("已恢复旧程序文件，旧版本启动失败: " + st.error().message(), st.error()));
  // A completed rollback is still an error: the old program runs again, but the update was not
  // installed.
  return Fail(Error("新版本未通过启动检查，已恢复旧程序"));
}

// The arguments are the marker, the work directory, the key in hex and then the program's own
// arguments. False means an ordinary start, and the caller carries on as usual.
Result<bool> HandlePortableUpdate(const std::vector<std::string>& args, std::string_view buildKey) {
  if (args.empty() || args[0] != HelperMarker) return false;
  if (args.size() < 3 || !stdfs::path(args[1]).is_absolute() ||
      !baseName(clean(args[1])).starts_with(WorkDirPrefix))
    return Fail(Error("更新助手参数无效"));
  const std::string workDir = clean(args[1]);
  auto exe = executablePath();
  // The running program must be the helper copy inside that very work directory, so the installed
  // program cannot be turned into a helper by arguments alone.
  if (!exe || !samePath(*exe, join(workDir, "vorn-helper.exe")))
    return Fail(Error("更新助手路径无效"));

  // Errors above only go back to the caller, as the directory is not yet known to be valid. From
  // here the outcome is also written to "result", which the parent reads while it waits.
  Status outcome;
  auto key = platform::text::HexDecode(args[2]);
  // The key must also be the build's own: a helper started by anyone else with a key of their
  // choosing would otherwise install whatever that key signed.
  if (!key || key->size() != 32 || !platform::text::EqualFold(args[2], buildKey)) {
    outcome = Fail(Error("更新助手的校验公钥无效"));
  } else {
    outcome = applyPortable(workDir, *key, std::vector<std::string>(args.begin() + 3, args.end()));
  }
  (void)fs::WriteFileAtomic(join(workDir, "result"), outcome ? std::string(InstalledText) : outcome.error().message());
  if (!outcome) return Fail(outcome.error());
  return true;
}

// Called without the variable, as in an ordinary start, it does nothing and succeeds. A second
// call for the same start fails, because the file then exists.
Status MarkReady() {
  const char* value = std::getenv(std::string(ReadyVariable).c_str());
  if (value == nullptr || *value == '\0') return {};
  stdfs::path ready(value);
  stdfs::path work = stdfs::path(clean(ready.string())).parent_path();
  // The path comes from the environment, so its shape is checked before anything is created:
  // absolute, named "ready", and in a folder with the work directory prefix.
  if (!ready.is_absolute() || ready.filename() != "ready" || !work.filename().string().starts_with(WorkDirPrefix))
    return Fail(Error("更新启动回执路径无效"));
  auto exe = executablePath();
  // The work directory must also lie beside this executable, so a variable left over from another
  // installation creates nothing there.
  if (!exe || !samePath(clean(fs::DirName(*exe)), clean(work.parent_path().string())))
    return Fail(Error("更新启动回执不属于当前程序"));
  auto file = fs::CreateExclusive(ready.string());
  if (!file) return Fail(file.error());
  return file->Close();
}

// Success means that the helper has accepted the job, not that the update is installed. The caller
// must then exit within the helper's Parent wait, or the helper gives up without changing the
// program.
Status Available::StartPortableUpdate(const std::string& stagedPath, const std::vector<std::string>& args) const {
  const update::Artifact& a = verifiedArtifact_;
  // Only the portable Windows programs replace themselves; every other release is installed by
  // its platform's own means. (Elsewhere this runs for the tests of the Windows form.)
  if (a.OS != "windows" || !a.Filename.ends_with(".exe")) return Fail(Error("此发行文件应交给对应平台安装"));
  if (Status st = VerifyArtifact(stagedPath); !st) return st;
  auto exe = executablePath();
  if (!exe) return Fail(exe.error());
  // Taken while the old program is still in place; the helper compares it after the parent ends
  // and again with the backup.
  auto previousSHA = fileSHA(*exe);
  if (!previousSHA) return Fail(previousSHA.error());
  // Lies beside the executable so that the later renames stay on one volume. It also shows early
  // on that the folder is writable.
  auto workDir = makeWorkDir(fs::DirName(*exe));
  if (!workDir)
    return Fail(Error::Wrap("无法在程序目录准备更新，请确认安装目录可写: " + workDir.error().message(), workDir.error()));
  const std::string helper = join(*workDir, "vorn-helper.exe");
  // The helper runs from its own copy because Windows does not let a running executable be
  // overwritten, and the target has to be free for the swap.
  if (Status st = copyLocal(*exe, helper, nullptr, true); !st) return st;
  // Checked again during the copy, since the staged file could have changed after the first check.
  if (Status st = copyLocal(stagedPath, join(*workDir, "candidate.exe"), &a, true); !st) return st;

  // The values are matched by position, so their order must follow the fields of portablePlan.
  // Kind and Channel are both strings, and swapping them would still compile.
  portablePlan plan{*exe, process::CurrentPid(), a.Kind, channel_, currentVersion_, *previousSHA};
  auto planText = platform::json::Marshal(plan);
  if (!planText) return Fail(planText.error());
  if (Status st = fs::WriteFileExclusive(join(*workDir, "plan.json"), [&](fs::Sink& s) { return s.Write(*planText); });
      !st)
    return st;
  // The signed bytes go over unchanged, because formatting the manifest anew would break its
  // signature. Both this file and the plan must exist before the helper starts.
  if (Status st = fs::WriteFileExclusive(join(*workDir, "manifest.json"),
                                         [&](fs::Sink& s) { return s.Write(signedManifest_); });
      !st)
    return st;

  // HandlePortableUpdate reads these by index, with the program's own arguments from index 3 on,
  // so both places must change together.
  std::vector<std::string> helperArgs = {std::string(HelperMarker), *workDir,
                                         platform::text::HexEncode(verificationKey_)};
  helperArgs.insert(helperArgs.end(), args.begin(), args.end());
  process::StartOptions options;
  options.Hidden = true;
  // The helper has to outlive this process, which ends before the swap.
  options.NewSession = true;
  auto started = process::Start(helper, helperArgs, options);
  if (!started) return Fail(started.error());

  const portableWaits w = currentPortableWaits();
  auto deadline = std::chrono::steady_clock::now() + w.Accept;
  for (;;) {
    // Looked for before "result", so once the helper has accepted, this call reports success even
    // if a result appeared in the meantime.
    if (exists(join(*workDir, "accepted"))) {
      started->Reap();
      return {};
    }
    // A result without "accepted" means the helper stopped during its checks; its text becomes the
    // error here.
    if (auto result = fs::ReadFile(join(*workDir, "result")); result) {
      (void)started->Wait();
      return Fail(Error(*result));
    }
    // The helper is killed before the error returns, so it cannot go on with an update that the
    // caller was told had failed.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)started->Kill();
      (void)started->Wait();
      return Fail(Error("更新助手准备超时，当前程序继续运行"));
    }
    std::this_thread::sleep_for(w.AcceptTick);
  }
}

}  // namespace vorn::update
