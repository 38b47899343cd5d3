#include "install/final_message.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/files.h"
#include "core/locale.h"
#include "core/logger.h"

namespace mivra::install {
namespace {

// The product's name in the report's title and large letters.
constexpr std::string_view kProductName = "MIVRA";

// The pictures keep one line of text per source line.
// clang-format off

// A server rack with its control panel, line by line.
constexpr std::array<std::string_view, 19> kLogo = {
    "    ______________________________________________",
    "   /                                              \\",
    "  |  .------------------------------------------.  |",
    "  |  | o o o  [||||||||||||......]  ::::  (o)   |  |",
    "  |  |------------------------------------------|  |",
    "  |  | o o o  [||||||||||||||||..]  ::::  (o)   |  |",
    "  |  |------------------------------------------|  |",
    "  |  | o o o  [|||||||...........]  ::::  (o)   |  |",
    "  |  |------------------------------------------|  |",
    "  |  | o o o  [||||||||||||||||||]  ::::  (o)   |  |",
    "  |  '------------------------------------------'  |",
    "  |                                                |",
    "  |   .--------.   .--------.   .--------.   .-.   |",
    "  |   | CPU [#]|   | RAM [#]|   | NET [#]|   |o|   |",
    "  |   '--------'   '--------'   '--------'   '-'   |",
    "  |________________________________________________|",
    "      ||                                    ||",
    "     _||_                                  _||_",
    "    |____|                                |____|",
};

// "MIVRA" in the standard FIGlet font, smushed as FIGlet renders it, line by line.
constexpr std::array<std::string_view, 6> kLargeName = {
    " __  __ _____     ______      _    ",
    "|  \\/  |_ _\\ \\   / /  _ \\    / \\   ",
    "| |\\/| || | \\ \\ / /| |_) |  / _ \\  ",
    "| |  | || |  \\ V / |  _ <  / ___ \\ ",
    "|_|  |_|___|  \\_/  |_| \\_\\/_/   \\_\\",
    "                                   ",
};

// clang-format on

// The lines of a picture, each ending with a line feed.
template <std::size_t N>
std::string picture(const std::array<std::string_view, N>& lines) {
  std::string text;
  for (std::string_view line : lines) (text += line) += '\n';
  return text;
}

nlohmann::ordered_json userJson(const config::User& user) {
  return {{"auth_link", user.AuthLink}, {"email", user.Email}, {"password", user.Password}};
}

// Writes the report to standard output; the report holds passwords, so a failure names only its cause.
void writeReport(std::string_view report) {
  if (auto written = core::WriteAll(STDOUT_FILENO, report); !written) {
    logger::Get().Errorf("failed to write the final message: %s", written.error());
  }
}

}  // namespace

bool ColoursWanted(int fd, std::string_view term) { return ::isatty(fd) == 1 && term != "dumb"; }

std::string FinalMessageText(const FinalMessage& message, bool colours) {
  const Painter paint(colours);
  const locale::Printer printer = locale::Get();
  const bool success = message.Issues.empty();
  std::string text;
  if (success) text += paint(Colour::Cyan, picture(kLogo)) + paint(Colour::Cyan, picture(kLargeName));
  const std::string title =
      success ? paint(Colour::Green, printer.Sprintf("The installation has been completed successfully"))
              : paint(Colour::Red, printer.Sprintf("The %s installation has finished with issues.", kProductName));
  text += "\n\n\n" + title + "\n\n\n";
  // One labelled line: a green label, a blank and a white value.
  const auto line = [&](std::string_view label, std::string_view value) {
    return paint(Colour::Green, printer.Sprintf(label)) + " " + paint(Colour::White, value) + "\n";
  };
  if (message.Admins) {
    for (const auto& [email, user] : *message.Admins) {
      text += line("URL:", message.AppURL);
      text += line("Username:", email);
      text += line("Password:", user.Password);
      text += line("One-time link:", user.AuthLink);
      text += "\n";
    }
  }
  if (!success) {
    text += paint(Colour::Red, printer.Sprintf("The following issues occurred during installation:")) + "\n";
    for (const std::string& issue : message.Issues) text += " -  " + paint(Colour::Red, issue) + "\n";
  }
  return text;
}

void PrintJsonFinalMessage(const FinalMessage& message) {
  nlohmann::ordered_json report;
  report["app_url"] = message.AppURL;
  report["admins"] = nullptr;
  if (message.Admins) {
    report["admins"] = nlohmann::ordered_json::object();
    for (const auto& [email, user] : *message.Admins) report["admins"][email] = userJson(user);
  }
  if (!message.Issues.empty()) report["issues"] = message.Issues;
  report["success"] = message.Success;
  // Bytes that are not UTF-8 become U+FFFD rather than failing the report.
  writeReport(report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

void PrintFinalMessage(const FinalMessage& message, const std::string& format) {
  if (format == "json") {
    PrintJsonFinalMessage(message);
    return;
  }
  const char* term = std::getenv("TERM");
  writeReport(FinalMessageText(message, ColoursWanted(STDOUT_FILENO, term != nullptr ? term : "")));
}

}  // namespace mivra::install
