// The outside addresses the core talks to: the maker's identity service,
// account server and hosted model service, and the model providers' public
// interfaces. The shipped program installs the built-in ones (fixed when it
// is built); the test tool may install loopback stand-ins. Installed once at
// start-up, before other threads exist; read from any thread afterwards.
#pragma once

#include <string>

namespace base::endpoints {

struct Endpoints {
  std::string identity;   // identity service base, e.g. "https://id.example"
  std::string client_id;  // the identity service's client id for this program
  std::string account;    // account server base, without "/api"
  std::string
      hosted_fallback;    // hosted model service base (with "/api") when there is no account server
  std::string groq;       // scheme, host and port of the Groq interface
  std::string openai;     // scheme, host and port of the OpenAI interface
  std::string anthropic;  // scheme, host and port of the Anthropic interface
};

// The addresses compiled into this build.
Endpoints built_in();

// The addresses in use: the built-in ones unless `install` replaced them.
const Endpoints& current();

// Replaces the addresses in use; call only at start-up, before other threads.
void install(Endpoints endpoints);

}  // namespace base::endpoints
