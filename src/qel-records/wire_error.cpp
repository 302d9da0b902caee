/*
 * Attaches typed values such as a set-up step or a service refusal to errors, and later flattens
 * an error into the WireError that crosses the pipe. from_error finds those values by their type,
 * not by their text, so the wording can change without changing the classification.
 */
#include "qel-records/wire_error.hpp"

namespace qel::records {

std::string_view setup_step_text(SetupStep step) {
  switch (step) {
    case SetupStep::Resolve:
      return "resolving the server's address";
    case SetupStep::Adapter:
      return "creating the tunnel adapter (run as administrator; wintun.dll must be next to the program)";
    case SetupStep::PinRoute:
      return "pinning the route to the server";
  }
  return "setting up the host";
}

Error with_setup_step(Error e, SetupStep step) {
  return std::move(e).context_typed(step, std::string(setup_step_text(step)));
}

Error service_error(ServiceCode code, std::string text) {
  // Copied before the call because text is moved into the ServiceError there, and the same words
  // are needed again as the display text.
  std::string display = text;
  return Error::typed(ServiceError{code, std::move(text)}, std::move(display));
}

std::string_view session_end_text(SessionEnd end) {
  return end == SessionEnd::PlanEnded ? "the plan has ended"
                                      : "the connection was taken over by another device of this account";
}

std::string capped_error_text(std::string_view text) {
  // Counts lead bytes: each scalar value has exactly one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Skipping them means a cut falls just
    // before a lead byte and never splits a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // True only at the lead byte of character 2001, so a text of exactly 2000 characters is
    // returned whole.
    if (chars == kWireTextChars) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

WireError WireError::from_error(const Error& e) {
  WireError out;
  auto chain = e.chain();
  // With 20 texts, the 20th is moved out before the resize would destroy it, the first 15 stay,
  // and it returns as the 16th.
  if (chain.size() > max_chain) {
    std::string innermost = std::move(chain.back());
    chain.resize(max_chain - 1);
    chain.push_back(std::move(innermost));
  }
  for (auto& text : chain) out.chain.push_back(capped_error_text(text));

  // The order of these tests ranks the kinds: an error holding both a ControlError and a
  // ServiceError is classed by the ControlError.
  if (const auto* c = e.find<ControlError>()) {
    if (const auto* r = std::get_if<ControlError::Refused>(&c->value))
      out.root.body = ErrorRoot::Refused{r->status, capped_error_text(r->code), capped_error_text(r->message),
                                         r->retry_after};
    else
      out.root.body = ErrorRoot::Unreachable{capped_error_text(std::get<ControlError::Network>(c->value).text)};
  } else if (const auto* s = e.find<SessionEnd>()) {
    if (*s == SessionEnd::PlanEnded) out.root.body = ErrorRoot::PlanEnded{};
    else out.root.body = ErrorRoot::Replaced{};
  } else if (const auto* r = e.find<Rejected>()) {
    out.root.body = ErrorRoot::Rejected{capped_error_text(r->text)};
  } else if (const auto* se = e.find<ServiceError>()) {
    out.root.body = ErrorRoot::Service{se->code};
  } else {
    out.root.body = ErrorRoot::Other{};
  }

  // Looked up apart from the root, since a set-up step can wrap an error of any kind, Other
  // included.
  if (const auto* step = e.find<SetupStep>()) out.setup = *step;
  return out;
}

}  // namespace qel::records
