/*
 * Defines errNotEnrolled once, so that its users share one identity.
 */
#include "agent/core/token_source.hpp"

namespace tw {

const Error errNotEnrolled("not enrolled: no refresh token");

}  // namespace tw
