// The failure of any cloud call, with its user-facing sentence, and its form as a CoreError.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core_error.hpp"
#include "secret_store.hpp"

namespace quorvel::cloud {

struct CloudError {
  // Nobody is signed in, or the session ended.
  struct SignedOut {
    friend bool operator==(const SignedOut&, const SignedOut&) = default;
  };
  // The request could not be built, sent or read.
  struct Unreachable {
    std::string text;
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  // The cloud answered a status outside 200 to 299.
  struct Api {
    std::string code;
    std::string message;
    std::uint16_t status = 0;
    friend bool operator==(const Api&, const Api&) = default;
  };
  // A 2xx answer that could not be decoded into the expected record.
  struct Unexpected {
    std::uint16_t status = 0;
    std::string detail;
    friend bool operator==(const Unexpected&, const Unexpected&) = default;
  };
  // The secret store failed while the session was read.
  struct Store {
    core::StoreError error;
    friend bool operator==(const Store&, const Store&) = default;
  };

  std::variant<SignedOut, Unreachable, Api, Unexpected, Store> kind;

  static CloudError signed_out() { return {SignedOut{}}; }
  static CloudError unreachable(std::string text) { return {Unreachable{std::move(text)}}; }
  static CloudError api(std::string code, std::string message, std::uint16_t status) {
    return {Api{std::move(code), std::move(message), status}};
  }
  static CloudError unexpected(std::uint16_t status, std::string detail) {
    return {Unexpected{status, std::move(detail)}};
  }
  static CloudError store(core::StoreError error) { return {Store{std::move(error)}}; }

  bool is_signed_out() const { return std::holds_alternative<SignedOut>(kind); }
  // The Api failure, when this is one.
  const Api* as_api() const { return std::get_if<Api>(&kind); }
  // True for an Api failure with that status.
  bool is_status(std::uint16_t status) const {
    const Api* a = as_api();
    return a && a->status == status;
  }

  friend bool operator==(const CloudError&, const CloudError&) = default;
};

// The user-facing sentence: "Sign in to Quorvel first.", "Quorvel could not be reached ({}).",
// the cloud's message, "Quorvel answered {} with something unexpected ({}).", or the store's
// text.
std::string fmt_cloud_error(const CloudError& error);

// The CoreError a page command answers: "error" for Store, "signed_out" for SignedOut,
// "api_unreachable" for the rest; the message is the sentence above.
core::CoreError error_code_of(const CloudError& error);

}  // namespace quorvel::cloud
