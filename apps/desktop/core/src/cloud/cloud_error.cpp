/*
 * Turns a CloudError into its user-facing sentence, and into a CoreError that pairs a code with
 * that same sentence. Both go by the alternative the variant holds.
 */
#include "cloud/cloud_error.hpp"

#include <fmt/format.h>

namespace quorvel::cloud {

namespace {
// Merges the lambdas into one visitor; std::visit then compiles only if every alternative of the
// variant is handled.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

std::string fmt_cloud_error(const CloudError& error) {
  return std::visit(
      Overload{
          [](const CloudError::SignedOut&) { return std::string("Sign in to Quorvel first."); },
          [](const CloudError::Unreachable& e) {
            return fmt::format("Quorvel could not be reached ({}).", e.text);
          },
          [](const CloudError::Api& e) { return e.message; },
          [](const CloudError::Unexpected& e) {
            return fmt::format("Quorvel answered {} with something unexpected ({}).", e.status,
                               e.detail);
          },
          [](const CloudError::Store& e) { return core::fmt_store_error(e.error); },
      },
      error.kind);
}

core::CoreError error_code_of(const CloudError& error) {
  // Api and Unexpected keep this default too, so a 404 is coded "api_unreachable" with the cloud's
  // own message.
  std::string_view code = "api_unreachable";
  if (std::holds_alternative<CloudError::Store>(error.kind)) code = "error";
  if (error.is_signed_out()) code = "signed_out";
  return core::coded_error(code, fmt_cloud_error(error));
}

}  // namespace quorvel::cloud
