// A page's command: the answer channel is used up by the first answer or decline, and a command
// that is dropped still owing its answer is declined, so the page's promise always settles.
#include <utility>

#include "shell/shell.h"

namespace murlo {

Command::Command(std::string name, std::string window, std::string page_url, Json args,
                 Responder responder)
    : name_(std::move(name)),
      window_(std::move(window)),
      page_url_(std::move(page_url)),
      args_(std::move(args)),
      responder_(std::move(responder)) {}

Command Command::with_bytes_payload(std::string name, std::string window, std::string page_url,
                                    Responder responder) {
  // Raw bytes carry no JSON: the arguments stay null so every argument read finds nothing.
  Command command(std::move(name), std::move(window), std::move(page_url), Json(),
                  std::move(responder));
  command.bytes_payload_ = true;
  return command;
}

Command::Command(Command&& other) noexcept
    : name_(std::move(other.name_)),
      window_(std::move(other.window_)),
      page_url_(std::move(other.page_url_)),
      args_(std::move(other.args_)),
      bytes_payload_(other.bytes_payload_),
      // A moved-from std::function is only "valid but unspecified": empty it explicitly so the
      // husk left behind can never answer or decline a second time.
      responder_(std::exchange(other.responder_, nullptr)) {}

Command& Command::operator=(Command&& other) noexcept {
  if (this != &other) {
    // The command this object held is dropped here; it must not leave its page waiting.
    if (responder_) {
      try {
        decline();
      } catch (...) {
      }
    }
    name_ = std::move(other.name_);
    window_ = std::move(other.window_);
    page_url_ = std::move(other.page_url_);
    args_ = std::move(other.args_);
    bytes_payload_ = other.bytes_payload_;
    responder_ = std::exchange(other.responder_, nullptr);
  }
  return *this;
}

Command::~Command() {
  if (responder_) {
    try {
      decline();
    } catch (...) {
      // A destructor must not throw; the responder belongs to the shell and does not fail.
    }
  }
}

void Command::answer(Answer answer) {
  if (!responder_) return;  // already answered or declined: the channel is used up
  Responder responder = std::exchange(responder_, nullptr);
  responder(std::optional<Answer>(std::move(answer)));
}

void Command::decline() {
  if (!responder_) return;
  Responder responder = std::exchange(responder_, nullptr);
  responder(std::nullopt);
}

}  // namespace murlo
