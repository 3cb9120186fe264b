#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/syserror.hpp"

namespace tw {
namespace {

const Error errSentinel("sentinel");

TEST(Error, NoErrorIsFalseAndEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.cause());
}

TEST(Error, WrapKeepsTextAndIdentity) {
  Error inner = wrap("reading file", errSentinel);
  Error outer = wrap("building DACL", inner);
  EXPECT_EQ(outer.message(), "building DACL: reading file: sentinel");
  EXPECT_TRUE(is(outer, errSentinel));
  EXPECT_TRUE(is(outer, inner));
  // Same text, different identity: not the same error.
  EXPECT_FALSE(is(outer, Error("sentinel")));
  EXPECT_FALSE(is(Error(), errSentinel));
}

TEST(Error, CodesAreFoundThroughWrapping) {
  Error closed("websocket closed", ErrorDomain::wsClose, 4401);
  Error wrapped = wrap("read", closed);
  ASSERT_TRUE(closeStatus(wrapped));
  EXPECT_EQ(*closeStatus(wrapped), 4401);
  EXPECT_FALSE(closeStatus(Error("plain")));
}

TEST(Error, NotExistRecognisesBothPlatformsCodes) {
  EXPECT_TRUE(isNotExist(wrap("open x", errnoError(ENOENT))));
  EXPECT_TRUE(isNotExist(Error("The system cannot find the file specified.", ErrorDomain::win32, 2)));
  EXPECT_TRUE(isNotExist(Error("The system cannot find the path specified.", ErrorDomain::win32, 3)));
  EXPECT_FALSE(isNotExist(errnoError(EACCES)));
  EXPECT_FALSE(isNotExist(Error("Access is denied.", ErrorDomain::win32, 5)));
}

TEST(Error, PathErrorNamesOperationAndPath) {
  Error e = pathError("open", "/no/such", errnoError(ENOENT));
  EXPECT_EQ(e.message().rfind("open /no/such: ", 0), 0u) << e.message();
  EXPECT_TRUE(isNotExist(e));
}

}  // namespace
}  // namespace tw
