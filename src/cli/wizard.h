// The installation wizard: consent to the licence agreement, the first administrator's e-mail address
// and the hostname, each asked once on the terminal.
#pragma once

#include <functional>
#include <string>

#include "cli/prompt.h"
#include "core/error.h"

namespace mivra::cli {

// What the wizard found out.
struct WizardAnswers {
  std::string email;
  std::string hostname;
};

// What the wizard asks with and checks against; the defaults are this machine's.
struct WizardHost {
  Prompt prompt{};                                                          // the terminal
  std::function<core::Result<void>(const std::string&)> validate_hostname;  // the installation's hostname check
  std::function<core::Result<std::string>()> os_hostname;                   // the operating system's host name
  std::function<core::Result<std::string>()> outbound_ipv4;                 // the address towards the resolver
  std::function<void()> quit;  // ends the process with status 0 when the agreement is refused

  // This machine: its terminal, host name, outbound address and the full hostname check.
  static WizardHost Machine();
};

// Asks the three questions; a refused agreement quits, any other refusal or failed check is the error.
core::Result<WizardAnswers> runWizard(const WizardHost& host);

}  // namespace mivra::cli
