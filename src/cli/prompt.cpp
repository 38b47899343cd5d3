/*
 * Puts a question on one descriptor and turns one line read from the other into a checked number
 * or text. Choose and Ask build the whole request, and readAnswer shows it and collects the reply.
 * On a terminal readAnswer does its own echo and editing while a KeyByKeyMode object holds the
 * changed settings; other input is taken byte by byte as it comes. A read failure, a built-in
 * refusal or the caller's check ends the question with an error, and nothing is asked again.
 */
#include "cli/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/files.h"
#include "core/go_format.h"

namespace mivra::cli {
namespace {

constexpr char kInterruptKey = 0x03;  // Ctrl-C
constexpr char kEndOfFileKey = 0x04;  // Ctrl-D
constexpr char kEraseKey = 0x7f;      // Backspace as most terminals send it
constexpr char kBackspace = 0x08;     // Ctrl-H

// Puts a terminal into key-by-key reading without echo or signals, and restores it when done.
class KeyByKeyMode {
 public:
  explicit KeyByKeyMode(int fd) : fd_(fd), active_(::tcgetattr(fd, &saved_) == 0) {
    if (!active_) return;
    termios raw = saved_;
    // Without ICANON each byte arrives before Enter, without ECHO the prompt's own echo is not
    // doubled, and without ISIG Ctrl-C arrives as byte 0x03 instead of raising a signal.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    // With ICRNL off, Enter arrives as a carriage return, which is why readAnswer ends a line on
    // either character.
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // When the switch fails, active_ turns false, so the destructor restores nothing and
    // readAnswer reads as from a pipe.
    active_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~KeyByKeyMode() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  KeyByKeyMode(const KeyByKeyMode&) = delete;
  KeyByKeyMode& operator=(const KeyByKeyMode&) = delete;

  // Whether the descriptor is a terminal now read key by key.
  [[nodiscard]] bool Active() const { return active_; }

 private:
  int fd_;
  // Must stay declared before active_: members are initialised in this order, and the braces would
  // otherwise clear what tcgetattr stored.
  termios saved_{};
  bool active_;
};

// The length of the last UTF-8 character of `text`.
std::size_t lastCharacterLength(const std::string& text) {
  // Steps back over continuation bytes (10xxxxxx): for the bytes 61 C3 A9 it passes A9, stops at
  // C3 and gives 2. The text must not be empty, since the result is at least 1 and the caller
  // subtracts it from the size.
  std::size_t length = 1;
  while (length < text.size() && (static_cast<unsigned char>(text[text.size() - length]) & 0xC0) == 0x80) ++length;
  return length;
}

}  // namespace

void Prompt::Print(std::string_view text) const { (void)core::WriteAll(output_fd_, text); }

core::Result<std::string> Prompt::readAnswer(std::string_view request) {
  const KeyByKeyMode mode(input_fd_);
  Print(request);
  std::string answer;
  while (true) {
    char key = 0;
    // Reading single bytes leaves whatever follows the line end in the descriptor for the next
    // question.
    const ssize_t got = ::read(input_fd_, &key, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(core::SystemError("read standard input", errno));
    // Ctrl-D counts as end of input only before the first character; later it is dropped with the
    // other control keys.
    if (got == 0 || (mode.Active() && key == kEndOfFileKey && answer.empty())) {
      return std::unexpected(core::Error("EOF"));
    }
    if (key == '\n' || key == '\r') break;
    if (!mode.Active()) {
      answer += key;
      continue;
    }
    if (key == kInterruptKey) {
      Print("^C\n");
      return std::unexpected(core::Error(std::string(kInterrupted)));
    }
    if (key == kEraseKey || key == kBackspace) {
      if (answer.empty()) continue;
      answer.resize(answer.size() - lastCharacterLength(answer));
      Print("\b \b");
      continue;
    }
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
    // dropped here.
    if (static_cast<unsigned char>(key) < 0x20) continue;  // other control keys do nothing
    answer += key;
    Print(std::string_view(&key, 1));
  }
  // Enter was not echoed in key-by-key mode, so the line feed is supplied here.
  if (mode.Active()) Print("\n");
  return answer;
}

core::Result<int> Prompt::Choose(std::string_view question, const std::vector<std::string>& choices,
                                 const AnswerCheck& check) {
  std::string text = std::string(question) + "\n\n";
  for (std::size_t i = 0; i < choices.size(); ++i) text += core::Sprintf("%d. %s\n", i + 1, choices[i]);
  auto answer = readAnswer(text + "\nEnter a number: ");
  Print("\n");
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) return std::unexpected(core::Error(std::string(kEmptyAnswer)));
  int number = 0;
  // Parsing must use up the whole answer: "2x" yields 2 but stops at the x and is not a number,
  // while "99999999999" overflows int and is out of range.
  const auto [end, error] = std::from_chars(answer->data(), answer->data() + answer->size(), number);
  if (error == std::errc::result_out_of_range) return std::unexpected(core::Error(std::string(kOutOfRange)));
  if (error != std::errc() || end != answer->data() + answer->size()) {
    return std::unexpected(core::Error(std::string(kNotANumber)));
  }
  if (number < 1 || static_cast<std::size_t>(number) > choices.size()) {
    return std::unexpected(core::Error(std::string(kOutOfRange)));
  }
  if (check) {
    // The check receives the text as typed, not the parsed number.
    if (auto checked = check(*answer); !checked) return std::unexpected(checked.error());
  }
  return number;
}

core::Result<std::string> Prompt::Ask(std::string_view question, const std::optional<std::string>& proposal,
                                      const AnswerCheck& check) {
  auto answer = readAnswer(
      std::string(question) + "\n" +
      (proposal ? core::Sprintf("Enter a value (Default is %s): ", *proposal) : std::string("Enter a value: ")));
  Print("\n");
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) {
    if (proposal) return *proposal;
    return std::unexpected(core::Error(std::string(kEmptyAnswer)));
  }
  if (check) {
    if (auto checked = check(*answer); !checked) return std::unexpected(checked.error());
  }
  return *answer;
}

}  // namespace mivra::cli
