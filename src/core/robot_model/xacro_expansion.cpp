// XACRO expansion in a child interpreter.

#include "core/robot_model/xacro_expansion.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern char **environ;

namespace kivarno::detail {

namespace {

// Far more than any robot description; stops a runaway expansion from
// exhausting memory.
constexpr std::size_t kMaxOutputBytes = std::size_t{256} << 20;
constexpr std::size_t kMaxErrorBytes = 8192;

// Expands the file named by argv[1] and writes the URDF to stdout as UTF-8.
// (The PyPI xacro package has no __main__, so `-m xacro` is not available.)
constexpr const char *kExpansionScript =
    "import sys\n"
    "import xacro\n"
    "try:\n"
    "    document = xacro.process_file(sys.argv[1])\n"
    "except Exception as error:\n"
    "    sys.stderr.write(f'{type(error).__name__}: {error}\\n')\n"
    "    sys.exit(2)\n"
    "sys.stdout.buffer.write(document.toprettyxml(indent='  ', encoding='utf-8'))\n";

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("xacro: cannot create pipe: ") + std::strerror(errno));
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The child gets default signal handling and an empty signal mask whatever
// the host process (a Python interpreter ignores SIGPIPE, for one) has set.
void reset_child_signals(posix_spawnattr_t &attributes) {
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Waits until the deadline; a child that closed its output but keeps running
// is still bound by the time limit. Returns false on timeout.
bool wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int &status) {
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) {
      status = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(2000);
  }
}

std::string describe_exit(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

std::string current_process_executable() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("xacro: cannot find the running interpreter");
  return path.string();
}

std::string expand_xacro(const std::string &python_executable, const std::string &xacro_path,
                         int timeout_seconds) {
  if (python_executable.empty()) throw std::invalid_argument("xacro: no Python interpreter given");
  // The path travels as its own argument to a fixed script, so nothing in it
  // is read as an option, an xacro argument mapping or shell syntax. -P keeps
  // the working directory off sys.path, so no local file can stand in for the
  // xacro package.
  std::vector<std::string> arguments = {python_executable, "-P", "-c", kExpansionScript,
                                        xacro_path};
  std::vector<char *> argv;
  for (auto &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  Pipe output;
  Pipe errors;
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions_, output.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions_, errors.write_end(), STDERR_FILENO);
  reset_child_signals(setup.attributes_);

  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, python_executable.c_str(), &setup.actions_,
                                        &setup.attributes_, argv.data(), environ);
  if (spawn_error != 0) {
    throw std::runtime_error("xacro: cannot run '" + python_executable +
                             "': " + std::strerror(spawn_error));
  }
  output.close_write();
  errors.close_write();

  std::string text;
  std::string error_text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool timed_out = false;
  bool too_large = false;
  pollfd fds[2] = {{output.read_end(), POLLIN, 0}, {errors.read_end(), POLLIN, 0}};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(remaining.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t count = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      if (i == 0) {
        text.append(buffer, static_cast<std::size_t>(count));
      } else if (error_text.size() < kMaxErrorBytes) {
        error_text.append(buffer, static_cast<std::size_t>(count));
      }
    }
    if (text.size() > kMaxOutputBytes) {
      too_large = true;
      break;
    }
  }
  int status = 0;
  if (open_streams > 0 || !wait_until(pid, deadline, status)) {
    ::kill(pid, SIGKILL);
    status = wait_for_exit(pid);
    if (!too_large) timed_out = true;
  }

  if (timed_out) {
    throw std::runtime_error("xacro expansion of '" + xacro_path + "' timed out after " +
                             std::to_string(timeout_seconds) + " s");
  }
  if (too_large) {
    throw std::runtime_error("xacro expansion of '" + xacro_path + "' produced too much output");
  }
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (error_text.size() > kMaxErrorBytes) error_text.resize(kMaxErrorBytes);
    throw std::runtime_error("xacro expansion of '" + xacro_path + "' failed (" +
                             (status < 0 ? std::string("unknown status") : describe_exit(status)) +
                             "): " + error_text);
  }
  return text;
}

}  // namespace kivarno::detail
