/*
 * Support for the update tests. Helper programs run through posix_spawnp, and libsodium converts
 * to and from Base64. HttpsServer runs a Python HTTPS server that answers from a routes JSON file
 * and logs each request as one JSON line. UpdateWorld is a process-wide singleton: it makes two
 * minisign keys when first used, starts the server only on the first call to server(), and shuts
 * the server down before the scratch folder it serves from goes away.
 */
#include "update_world.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace murlo::test {
namespace {

// The pointers point into `args`' strings, so `args` must outlive the returned vector unchanged;
// the trailing null ends the list as exec requires.
std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

// Standard input and output go to /dev/null and standard error is inherited. The result is -1 when
// the spawn fails or the child does not exit normally (for example, it is killed by a signal);
// otherwise it is the child's exit status.
int run_program(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto argv = argv_of(args);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string base64_of(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  // The encoded length includes a terminating NUL, which is removed below.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::string text_of_base64(std::string_view base64) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  // Decoded Base64 is never longer than its text, so a buffer of the text's size is enough; the
  // string is trimmed to the decoded length.
  std::string bytes(base64.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), base64.data(),
                        base64.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not Base64");
  }
  bytes.resize(length);
  return bytes;
}

HttpsServer::HttpsServer(const std::filesystem::path& folder) : folder_(folder) {
  // 127.0.0.1 only: the transport's tests reach the server as "localhost" to see a name refused.
  if (run_program({"sh", MURLO_TEST_CERTS_SCRIPT, folder_.string(), "IP:127.0.0.1"}) != 0) {
    throw std::runtime_error("could not make the test certificates");
  }
  // Both files exist and are empty before the server starts, so it has routes to read and
  // requests() starts with no entries.
  set_routes(nlohmann::json::object());
  write_file_bytes(folder_ / "requests.log", "");

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child's standard output becomes the pipe, and both original descriptors are closed in the
  // child. Closing the write end in the parent lets the read below see end of file if the child
  // exits without printing.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<std::string> args = {
      "python3",  std::string(MURLO_UPDATE_TEST_SOURCE_DIR) + "/https_server.py",
      "--cert",   (folder_ / "server.pem").string(),
      "--key",    (folder_ / "server.key").string(),
      "--routes", (folder_ / "routes.json").string(),
      "--log",    (folder_ / "requests.log").string()};
  auto argv = argv_of(args);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("could not start python3");
  }
  pid_ = pid;
  std::string line;
  char c = 0;
  // The server's first output line is its port; reading stops at the newline or at end of file.
  while (read(out[0], &c, 1) == 1 && c != '\n')
    line += c;
  close(out[0]);
  // atoi gives 0 for text that is not a number or for nothing read, which counts as a failed
  // start.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the test server did not start");
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    // SIGTERM, then waits so the child is reaped.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsServer::set_routes(const nlohmann::json& routes) {
  // Written beside and renamed, so the server never reads half a file.
  write_file_bytes(folder_ / "routes.json.new", routes.dump());
  std::filesystem::rename(folder_ / "routes.json.new", folder_ / "routes.json");
}

std::vector<nlohmann::json> HttpsServer::requests() const {
  std::vector<nlohmann::json> requests;
  // Each non-empty log line is one request's JSON object, in the order the server logged them.
  std::istringstream log(read_file_bytes(folder_ / "requests.log"));
  for (std::string line; std::getline(log, line);) {
    if (!line.empty()) requests.push_back(nlohmann::json::parse(line));
  }
  return requests;
}

std::vector<std::string> HttpsServer::requested_paths() const {
  std::vector<std::string> paths;
  for (const auto& request : requests())
    paths.push_back(request["path"].get<std::string>());
  return paths;
}

UpdateWorld& UpdateWorld::get() {
  // Created on first use and shared by every test in the process; destroyed at exit.
  static UpdateWorld world;
  return world;
}

UpdateWorld::UpdateWorld() {
  key_ = make_key("release");
  other_key_ = make_key("other");
}

UpdateWorld::~UpdateWorld() {
  server_.reset();  // before the scratch folder it serves from goes
}

HttpsServer& UpdateWorld::server() {
  if (!server_) server_ = std::make_unique<HttpsServer>(folder_);
  return *server_;
}

SigningKey UpdateWorld::make_key(const std::string& name) {
  SigningKey key{folder_ / (name + ".pub"), folder_ / (name + ".key"), {}};
  // -W makes the secret key without a password, so signing needs no input.
  if (run_program({"minisign", "-G", "-W", "-p", key.public_file.string(), "-s",
                   key.secret_file.string()}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  // The whole public key file is Base64-encoded; this is the form the fixture puts into the
  // updater configuration.
  key.pubkey_base64 = base64_of(read_file_bytes(key.public_file));
  return key;
}

std::filesystem::path UpdateWorld::new_file(std::string_view stem) {
  // The counter makes every name unique within the folder; only the path is made, not the file.
  return folder_ / (std::string(stem) + "-" + std::to_string(++counter_));
}

std::string UpdateWorld::sign(const SigningKey& key, std::string_view bytes,
                              const std::string& trusted_comment, SignatureForm form) {
  auto file = new_file("package");
  auto signature = file;
  signature += ".minisig";
  write_file_bytes(file, bytes);
  std::vector<std::string> args = {"minisign", "-S",           "-s", key.secret_file.string(),
                                   "-m",       file.string(),  "-x", signature.string(),
                                   "-t",       trusted_comment};
  // Inserted right after -S, giving the legacy signature form.
  if (form == SignatureForm::Legacy) args.insert(args.begin() + 2, "-l");
  if (run_program(args) != 0) throw std::runtime_error("minisign -S failed");
  // Returns the whole signature file, trusted comment included, Base64-encoded as a manifest
  // carries it.
  return base64_of(read_file_bytes(signature));
}

}  // namespace murlo::test
