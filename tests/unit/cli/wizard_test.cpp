// The installation wizard in a pseudo-terminal, with this machine's host name, outbound address and
// hostname check replaced by the test's.
#include "cli/wizard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/build_info.h"
#include "core/go_format.h"
#include "support/pseudo_terminal.h"

namespace mivra::cli {
namespace {

using ::testing::HasSubstr;

// A host whose own name is `name` and whose hostname check accepts only `good`.
WizardHost fakeHost(const testing::PseudoTerminal& terminal, std::string name, std::string good,
                    std::vector<std::string>* checked) {
  // The lambdas hold copies of the names but only a pointer to the list of checked hosts, so the
  // caller's vector must outlive the returned host.
  return WizardHost{
      .prompt = Prompt(terminal.Terminal(), terminal.Terminal()),
      .validate_hostname = [good, checked](const std::string& host) -> core::Result<void> {
        // Recorded before the verdict, so refused names appear in the list too.
        checked->push_back(host);
        if (host == good) return {};
        return std::unexpected(core::Errorf("%q is not this server", host));
      },
      .os_hostname = [name]() -> core::Result<std::string> { return name; },
      .outbound_ipv4 = []() -> core::Result<std::string> { return std::string("192.0.2.7"); },
      .quit = [] { std::_Exit(0); },
  };
}

// Answers the wizard's questions in turn with `answers`, each once its request is on the screen.
core::Result<WizardAnswers> answer(testing::PseudoTerminal& terminal, const WizardHost& host,
                                   const std::vector<std::string>& answers) {
  // The wizard blocks on its questions, so it gets its own thread. Capturing the host by reference
  // works because run.get() below waits for that thread before this function returns.
  auto run = std::async(std::launch::async, [&host] { return runWizard(host); });
  // The third request is cut off before the proposal, so it matches whichever host name or address
  // is offered.
  const std::vector<std::string_view> requests = {"Enter a number: ", "Enter a value: ", "Enter a value (Default"};
  std::size_t shown = 0;
  // The last answer given has to end the wizard. If it asked one more question, run.get() would
  // wait for a key that nobody types.
  for (std::size_t i = 0; i < answers.size() && i < requests.size(); ++i) {
    const std::string screen = terminal.ShownUntil(requests[i]);
    // The screen text is cumulative, so the search starts where the previous request ended and an
    // older request cannot match again. When the request is missing, for example because the
    // wizard has already failed, typing stops and run.get() delivers the error.
    if (screen.find(requests[i], shown) == std::string::npos) break;
    shown = screen.size();
    terminal.Type(answers[i]);
  }
  return run.get();
}

TEST(WizardTest, AsksTheThreeQuestionsAndTakesTheProposedHostnameOnEnter) {
  testing::PseudoTerminal terminal;
  std::vector<std::string> checked;
  // The machine's own name is also the one the check accepts, which is what makes the wizard
  // propose it.
  const WizardHost host = fakeHost(terminal, "node-1.example.com", "node-1.example.com", &checked);
  const auto answers = answer(terminal, host, {"1\r", "admin@example.com\r", "\r"});
  ASSERT_TRUE(answers) << answers.error().Message();
  EXPECT_EQ(answers->email, "admin@example.com");
  EXPECT_EQ(answers->hostname, "node-1.example.com");
  // The one entry comes from testing the machine's name before it was proposed.
  EXPECT_EQ(checked, std::vector<std::string>{"node-1.example.com"}) << "Enter takes the proposal unchecked";
  // Nothing is echoed after the last request, because Enter alone was typed; only the two newlines
  // that close an answer follow it.
  EXPECT_EQ(terminal.ShownUntil("(Default is node-1.example.com): \n\n"),
            "MIVRA Installer V" + build::Version() +
                "\nYou need to accept our EULA to continue https://www.mivra.io/eula/?\n\n1. Accept and continue\n"
                "2. Quit\n\nEnter a number: 1\n\nPlease provide an email address of your first admin user\n"
                "Enter a value: admin@example.com\n\nProvide the resolvable hostname or IP address of this server\n"
                "Enter a value (Default is node-1.example.com): \n\n");
}

TEST(WizardTest, ProposesTheOutboundAddressWhenTheHostNameFailsTheCheck) {
  testing::PseudoTerminal terminal;
  std::vector<std::string> checked;
  const WizardHost host = fakeHost(terminal, "vm", "198.51.100.1", &checked);
  const auto proposed = answer(terminal, host, {"1\r", "a@b.c\r", "\r"});
  ASSERT_TRUE(proposed) << proposed.error().Message();
  EXPECT_EQ(proposed->hostname, "192.0.2.7");

  // A second run needs a new terminal: answer() searches from the top of the screen, where the
  // first run's requests would match at once.
  testing::PseudoTerminal typed_terminal;
  const WizardHost typed_host = fakeHost(typed_terminal, "vm", "198.51.100.1", &checked);
  // A typed host name does go through the check, so this has to be the accepted address.
  const auto typed = answer(typed_terminal, typed_host, {"1\r", "a@b.c\r", "198.51.100.1\r"});
  ASSERT_TRUE(typed) << typed.error().Message();
  EXPECT_EQ(typed->hostname, "198.51.100.1");
}

TEST(WizardTest, EveryRefusalEndsTheWizardWithItsText) {
  struct Case {
    std::vector<std::string> answers;
    std::string error;
  };
  // Each list stops at the answer that is refused, so the cases cover the three questions in turn:
  // the first three fail at the choice, the next two at the email address, the last two at the
  // host name. The quotes around wrong.example.com come from the %q in the fake check.
  const Case cases[] = {
      {{"3\r"}, "input is out of range"},
      {{"yes\r"}, "input must be number"},
      {{"\x03"}, "interrupted"},
      {{"1\r", "admin\r"}, "failed to validate the email format: admin"},
      {{"1\r", "\r"}, "default value is not provided but input is empty"},
      {{"1\r", "a@b.c\r", "wrong.example.com\r"}, "\"wrong.example.com\" is not this server"},
      {{"1\r", "a@b.c\r", "\x03"}, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answers));
    testing::PseudoTerminal terminal;
    // The fake check writes to this list when a host name is tested, so it must exist even though
    // no assertion reads it.
    std::vector<std::string> checked;
    const WizardHost host = fakeHost(terminal, "node-1.example.com", "node-1.example.com", &checked);
    const auto answers = answer(terminal, host, c.answers);
    ASSERT_FALSE(answers);
    EXPECT_EQ(answers.error().Message(), c.error);
  }
}

TEST(WizardDeathTest, RefusingTheAgreementEndsTheProcessWithStatusZero) {
  // This style starts the test program afresh for the child instead of continuing from a bare
  // fork, which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Choosing 2 reaches the fake's quit, whose _Exit(0) ends the whole child from the wizard's
  // thread while answer() is still waiting. Status 3 would show that the wizard had returned
  // instead.
  EXPECT_EXIT(
      {
        testing::PseudoTerminal terminal;
        std::vector<std::string> checked;
        const WizardHost host = fakeHost(terminal, "node-1", "node-1", &checked);
        (void)answer(terminal, host, {"2\r"});
        std::_Exit(3);  // the wizard must not come back
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mivra::cli
