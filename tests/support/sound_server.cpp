/*
 * Runs a sound server and a recorder as child processes that share one temporary folder, and
 * points this process's environment at them. The constructor sets the variables before it starts
 * the server, since the `pactl` probe finds the server through them. Starting either child takes
 * two steps: Spawn returns a pid that a member keeps, then Await polls until the child has shown
 * its effect. A pid of 0 means there is no such child. The recorder appends raw frames to a file,
 * which GetRecording reads while it grows.
 */
#include "sound_server.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#if defined(__SANITIZE_THREAD__)
// PulseAudio's client library passes memory between threads through lock-free lists, whose atomics
// the sanitizer cannot see. It never calls our code, so this hides nothing of ours.
extern "C" const char* __tsan_default_suppressions() { return "race:libpulse\n"; }
#endif

namespace orvtest {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kDeadline(60);

// Not under TMPDIR, because the path of a socket has to be short.
fs::path MakeFolder() {
  // mkdtemp writes the final name over the X's, so it needs a writable string.
  std::string pattern = "/tmp/orvsound.XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("no folder for the sound server");
  return pattern;
}

// The child ends with the calling thread, so that a test that crashes leaves nothing running.
pid_t Spawn(std::vector<std::string> arguments, const fs::path& output, const fs::path& home) {
  arguments.insert(arguments.begin(), {"env", "HOME=" + home.string(),
                                       "XDG_CONFIG_HOME=" + home.string(), "LC_ALL=C"});
  // Built before the fork, because a child forked from a process with several threads must not
  // allocate memory before exec. The pointers lead into `arguments`, which must not change from
  // here on.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const fs::path log = home / "log";

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("cannot start a process");
  if (child > 0) return child;
  // This setting survives exec, and `env` execs the real program in its own process, so it still
  // holds there.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  dup2(open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), STDOUT_FILENO);
  dup2(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), STDERR_FILENO);
  execvp(argv[0], argv.data());
  // Reached only if exec fails. Unlike exit, it runs none of the exit handlers copied from the
  // parent.
  _exit(EXIT_FAILURE);
}

// Sets the pid to 0, so a second call does nothing. Without the check, kill(0) would signal this
// whole process group. SIGKILL also ends a server stopped by Freeze.
void End(pid_t& process) {
  if (process == 0) return;
  kill(process, SIGKILL);
  waitpid(std::exchange(process, 0), nullptr, 0);
}

bool Succeeds(const std::vector<std::string>& command, const fs::path& home) {
  int status = -1;
  waitpid(Spawn(command, "/dev/null", home), &status, 0);
  return status == 0;
}

// Gives up early when `process`, which is to bring the condition about, has ended.
template <typename Condition>
void Await(pid_t& process, const fs::path& home, const Condition& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    // This call reaps an ended child, whose pid the system may then reuse, so the caller's member
    // is cleared at once.
    if (waitpid(process, nullptr, WNOHANG) == process) process = 0;
    if (process == 0 || std::chrono::steady_clock::now() > deadline) {
      std::ostringstream message;
      message << "the sound server does not work:\n" << std::ifstream(home / "log").rdbuf();
      throw std::runtime_error(message.str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Division drops a frame that is only partly written: with two channels a frame is 8 bytes, so 20
// bytes count as 2.
std::size_t CountFrames(const fs::path& recording, int channels) {
  return fs::exists(recording) ? fs::file_size(recording) / (channels * sizeof(float)) : 0;
}

}  // namespace

SoundServer::SoundServer(int sampleRate, int channels)
    : mSampleRate(sampleRate), mChannels(channels), mFolder(MakeFolder()) {
  // As ALSA's whole configuration, this also hides the machine's own sound cards.
  std::ofstream(mFolder / ".asoundrc") << "pcm.default { type pulse }\n";
  SetVariable("ALSA_CONFIG_PATH", mFolder / ".asoundrc");
  SetVariable("PULSE_SERVER", "unix:" + (mFolder / "socket").string());
  SetVariable("PULSE_COOKIE", mFolder / "cookie");
  SetVariable("PULSE_RUNTIME_PATH", mFolder);
  SetVariable("PULSE_STATE_PATH", mFolder);
#if defined(__SANITIZE_THREAD__)
  // For the programs that a test starts.
  std::ofstream(mFolder / "suppressions") << __tsan_default_suppressions();
  SetVariable("TSAN_OPTIONS",
              "halt_on_error=1:suppressions=" + (mFolder / "suppressions").string());
#endif
  // The destructor does not run for a constructor that throws.
  try {
    Restart();
  } catch (...) {
    CleanUp();
    throw;
  }
}

SoundServer::~SoundServer() { CleanUp(); }

void SoundServer::StartRecording() {
  const fs::path file = mFolder / "recording";
  // The recorder appends, so old samples left in the file would end the wait below at once.
  End(mRecorder);
  fs::remove(file);
  mRecorder = Spawn({"parec", "--device=sink.monitor", "--latency-msec=10", "--format=float32le",
                     "--rate=" + std::to_string(mSampleRate), "--channel-map=" + GetChannelMap(),
                     "--channels=" + std::to_string(mChannels)},
                    file, mFolder);
  // An idle sink works in long steps, and keeps up with the recorder only once it has taken one.
  const auto settledFrames = static_cast<std::size_t>(mSampleRate / 10);
  // At 48000 Hz this waits for more than 4800 frames, a tenth of a second.
  Await(mRecorder, mFolder, [&] { return CountFrames(file, mChannels) > settledFrames; });
}

SoundServer::Recording SoundServer::GetRecording() const {
  const fs::path file = mFolder / "recording";
  const std::size_t frames = CountFrames(file, mChannels);
  std::vector<float> samples(frames * mChannels);
  std::ifstream(file, std::ios::binary)
      .read(reinterpret_cast<char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));

  Recording recording(mChannels, std::vector<float>(frames));
  // Samples are interleaved: with two channels, sample 5 is frame 2 of channel 1.
  for (std::size_t i = 0; i < samples.size(); ++i)
    recording[i % mChannels][i / mChannels] = samples[i];
  return recording;
}

// The recording's file stays, so GetRecording still returns what had arrived.
void SoundServer::Kill() {
  End(mServer);
  End(mRecorder);
}

void SoundServer::Restart() {
  Kill();
  const fs::path socket = mFolder / "socket";
  fs::remove(socket);
  // Format, rate and channel map equal those StartRecording asks for; a difference would make the
  // server convert the samples.
  const std::string sink = "module-null-sink sink_name=sink format=float32le norewinds=1 rate=" +
                           std::to_string(mSampleRate) + " channels=" + std::to_string(mChannels) +
                           " channel_map=" + GetChannelMap();
  // Shared memory would outlast a server that is killed.
  mServer = Spawn({"pulseaudio", "-n", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm",
                   "--realtime=no", "--high-priority=no", "-L", sink, "-L",
                   "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
                  mFolder / "log", mFolder);
  // The socket can exist before the server answers, hence the probe. Testing for the file first
  // saves starting a process on each round.
  Await(mServer, mFolder,
        [&] { return fs::exists(socket) && Succeeds({"pactl", "info"}, mFolder); });
}

void SoundServer::Freeze() const {
  if (mServer != 0) kill(mServer, SIGSTOP);
}

void SoundServer::SetVariable(const std::string& name, const std::string& value) {
  const char* const old = std::getenv(name.c_str());
  // Copied before setenv, which may invalidate the old pointer. An empty optional marks a variable
  // that was unset, as distinct from an empty one.
  mSavedVariables[name] = old ? std::optional<std::string>(old) : std::nullopt;
  setenv(name.c_str(), value.c_str(), 1);
}

void SoundServer::CleanUp() {
  Kill();
  for (const auto& [name, value] : mSavedVariables) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  // With an error code remove_all reports failure without throwing, as a destructor needs.
  std::error_code ignored;
  fs::remove_all(mFolder, ignored);
}

std::string SoundServer::GetChannelMap() const {
  if (mChannels == 1) return "mono";
  const std::vector<std::string> names = {"front-left", "front-right", "front-center",
                                          "lfe",        "rear-left",   "rear-right"};
  std::string map = names.front();
  // Two channels give "front-left,front-right"; more than six make at() throw.
  for (int channel = 1; channel < mChannels; ++channel) map += "," + names.at(channel);
  return map;
}

}  // namespace orvtest
