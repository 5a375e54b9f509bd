#pragma once
// What the updater's tests run against: a local HTTPS server with a certificate authority made
// for the run, and throw-away minisign keys that sign packages as the tests need them.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "scratch_folder.h"
#include "test_files.h"

namespace murlo::test {

// Runs a program (found on PATH, no shell between) with standard input from /dev/null and
// answers its exit status (-1 when it could not run).
int run_program(const std::vector<std::string>& argv);

std::string base64_of(std::string_view bytes);
std::string text_of_base64(std::string_view base64);
using testing::read_file_bytes;
using testing::write_file_bytes;

struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string pubkey_base64;  // Base64 of the public key file, as the configuration holds it
};

enum class SignatureForm { Prehashed, Legacy };

class HttpsServer {
 public:
  explicit HttpsServer(const std::filesystem::path& folder);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const;
  std::string ca_file() const { return (folder_ / "ca.pem").string(); }
  // Replaces every route (see https_server.py for their form).
  void set_routes(const nlohmann::json& routes);
  // Every request so far: {"path": ..., "headers": {...}}.
  std::vector<nlohmann::json> requests() const;
  std::vector<std::string> requested_paths() const;

 private:
  std::filesystem::path folder_;
  int pid_ = -1;
  int port_ = 0;
};

// One per test process, made on first use: a temporary folder, the server, and two keys.
class UpdateWorld {
 public:
  static UpdateWorld& get();

  const std::filesystem::path& folder() const { return folder_; }
  // Started on first use, so tests that only sign pay nothing for it.
  HttpsServer& server();
  const SigningKey& key() const { return key_; }
  const SigningKey& other_key() const { return other_key_; }

  SigningKey make_key(const std::string& name);
  // Writes `bytes` to a file and signs it; answers the Base64 of the signature file.
  std::string sign(const SigningKey& key, std::string_view bytes,
                   const std::string& trusted_comment,
                   SignatureForm form = SignatureForm::Prehashed);
  // A path for a new file in the folder.
  std::filesystem::path new_file(std::string_view stem);

 private:
  UpdateWorld();
  ~UpdateWorld();
  testing::ScratchFolder scratch_{"update"};
  std::filesystem::path folder_ = scratch_.path();
  std::unique_ptr<HttpsServer> server_;
  SigningKey key_;
  SigningKey other_key_;
  int counter_ = 0;
};

}  // namespace murlo::test
