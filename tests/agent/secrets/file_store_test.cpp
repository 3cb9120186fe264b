/*
 * Exercises fileStore by writing and reading refresh tokens in a temporary folder and looking at
 * the bytes and folders left behind. The machine identity and the function that restricts file
 * access are both passed in, so a test can pose as another machine, record what gets secured, or
 * make securing fail. The write tests go through SetRefresh, while the read tests seal or damage
 * an envelope by hand, put it on disk and call GetRefresh. The rest covers machineIDFrom, which
 * picks the identity text, and threads reading and writing one path at once.
 */
#include "agent/secrets/file_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using testing::TempDir;

// Tokens in these tests are fake, so failures may print them.
constexpr std::string_view kToken = "fake-refresh-token-0123456789";
// Default identity of store() and the one sealWith derives its key from. The two must agree, or
// the hand-made envelopes would fail authentication in readWith.
constexpr std::string_view kIdentity = "tarnwick-mid-1:0123456789abcdef0123456789abcdef";

// The view is copied into a string that the lambda owns, so the returned function stays valid
// after the caller's text is gone.
fileStore::IdentityFn fixedIdentity(std::string_view id) {
  return [id = std::string(id)] { return id; };
}

// One call to the securing function. The defaulted comparison lets a test compare whole vectors,
// order included, and gtest finds PrintTo by argument-dependent lookup when such a comparison
// fails.
struct SecureCall {
  std::string path;
  Inheritance inheritance;
  bool operator==(const SecureCall&) const = default;
  friend void PrintTo(const SecureCall& c, std::ostream* os) {
    *os << c.path << " (inheritance " << static_cast<unsigned long>(c.inheritance) << ")";
  }
};

class FileStoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so no test works with a
  // folder that was not made.
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  // A store whose securing is recorded and then done for real.
  std::unique_ptr<fileStore> store(const std::string& path, std::string_view id = kIdentity) {
    // The lambda holds this, so a store must not outlive the fixture. Stores made here all append
    // to the same calls vector.
    return std::make_unique<fileStore>(path, fixedIdentity(id),
                                       [this](std::string_view p, Inheritance i) {
                                         // Recorded before the real call, so an attempt that fails
                                         // is listed too.
                                         calls.push_back({std::string(p), i});
                                         return applyOwnerOnlyDACL(p, i);
                                       });
  }

  // Parses the file as an envelope without decrypting it. It returns a value, so it cannot use the
  // ASSERT macros, which need a void function. On failure the test is marked failed and an empty
  // envelope comes back.
  envelope written(const std::string& path) {
    auto text = readFile(path);
    EXPECT_TRUE(text);
    auto env = parseEnvelope(text.value_or(""));
    EXPECT_TRUE(env) << env.error().message();
    return env.value_or(envelope{});
  }

  // Must stay above path, whose initializer calls dir.join: members are initialized in declaration
  // order.
  TempDir dir;
  std::string path = dir.join("secret.json");
  std::vector<SecureCall> calls;
};

TEST_F(FileStoreTest, TokensRoundTripByteForByte) {
  auto s = store(path);
  // The explicit length 10 keeps the zero byte in the middle, 4 + 1 + 5 bytes. Without it the
  // string would end at "fake".
  const std::vector<std::string> tokens = {std::string(kToken),
                                           "x",
                                           std::string(3000, 'a'),
                                           "fake-\xc3\xa9t\xc3\xa9-token",
                                           std::string("fake\0token", 10),
                                           ""};
  for (const auto& token : tokens) {
    // An Error converts to true when something went wrong, so ASSERT_FALSE means the write
    // succeeded. The same store and path serve the whole loop, so from the second token on a write
    // also replaces an existing file, the last time with an empty token.
    ASSERT_FALSE(s->SetRefresh(token)) << token.size();
    auto got = s->GetRefresh();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, token);
    // Another store for the same path reads it as well.
    EXPECT_EQ(store(path)->GetRefresh().value_or("<error>"), token);
  }
}

TEST_F(FileStoreTest, FileIsCompactEnvelopeWithTheDocumentedSizes) {
  ASSERT_FALSE(store(path)->SetRefresh(kToken));
  const std::string text = readFile(path).value();
  // rfind with position 0 can match only at the start, which makes this a prefix test that also
  // fixes the order of the first two keys.
  EXPECT_EQ(text.rfind("{\"v\":1,\"salt\":\"", 0), 0u) << text;
  EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos);
  EXPECT_EQ(text.find(kToken), std::string::npos);
  const envelope env = written(path);
  // Encoding the parsed envelope again must give the same bytes, so the file holds nothing that
  // the envelope type does not carry.
  EXPECT_EQ(text, encodeEnvelope(env));
  EXPECT_EQ(env.V, 1);
  // Base64 turns each started group of 3 bytes into 4 characters: 16 salt bytes make 6 groups and
  // 24 characters, 12 nonce bytes make 4 groups and 16 characters.
  EXPECT_EQ(env.Salt.size(), 24u);
  EXPECT_EQ(env.Nonce.size(), 16u);
  EXPECT_EQ(base64Decode(env.Salt).value().size(), 16u);
  EXPECT_EQ(base64Decode(env.Nonce).value().size(), 12u);
  // GCM ciphertext is as long as the plaintext, and the 16-byte tag follows it: 29 token bytes
  // give 45.
  EXPECT_EQ(base64Decode(env.CT).value().size(), kToken.size() + 16);
  // Nothing is left beside it.
  EXPECT_TRUE(isNotExist(readFile(path + ".tmp").error()));
}

TEST_F(FileStoreTest, EveryWriteDrawsAFreshSaltAndNonce) {
  auto s = store(path);
  // Sets drop duplicates, so a size of 3 after three writes of the same token means that no value
  // came up twice.
  std::set<std::string> salts, nonces, cts;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(s->SetRefresh(kToken));
    envelope env = written(path);
    salts.insert(env.Salt);
    nonces.insert(env.Nonce);
    cts.insert(env.CT);
  }
  EXPECT_EQ(salts.size(), 3u);
  EXPECT_EQ(nonces.size(), 3u);
  EXPECT_EQ(cts.size(), 3u);
}

// With no plaintext, CT holds 0 + 16 bytes, which is 24 characters of base64. An empty token is
// thus a real, authenticated file, although it reads back as the same empty string that an absent
// file gives.
TEST_F(FileStoreTest, EmptyTokenIsTheTagAlone) {
  auto s = store(path);
  ASSERT_FALSE(s->SetRefresh(""));
  const envelope env = written(path);
  EXPECT_EQ(env.CT.size(), 24u);
  EXPECT_EQ(base64Decode(env.CT).value().size(), 16u);
  auto got = s->GetRefresh();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
}

TEST_F(FileStoreTest, AbsentFileIsNoTokenAndCreatesNothing) {
  const std::string deep = dir.join("missing/folder/secret.json");
  // The first path lacks only the file, the second its folders as well. Both must read as success
  // with an empty string, not as an error.
  for (const std::string& p : {path, deep}) {
    auto got = store(p)->GetRefresh();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "");
  }
  EXPECT_FALSE(isDir(dir.join("missing")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_TRUE(calls.empty());
}

// The identity goes into the key, so a changed host name gives another key and the tag no longer
// matches. The file must survive the failed read, since it would still open under the old
// identity.
TEST_F(FileStoreTest, FileFromAnotherMachineFailsAuthenticationAndStays) {
  ASSERT_FALSE(store(path, "tarnwick-hostname-1:old-name")->SetRefresh(kToken));
  const std::string before = readFile(path).value();
  auto got = store(path, "tarnwick-hostname-1:new-name")->GetRefresh();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), errMessageAuthFailed));
  EXPECT_EQ(got.error().message(), "cipher: message authentication failed");
  EXPECT_EQ(readFile(path).value(), before);
}

// Writes text as the secret file and reads it with the test identity.
class FileStoreReadTest : public FileStoreTest {
 protected:
  // Checks after successful and failed reads alike that the file still holds exactly the given
  // text.
  Result<std::string> readWith(const std::string& text) {
    EXPECT_TRUE(testing::writeText(path, text));
    auto got = store(path)->GetRefresh();
    EXPECT_EQ(readFile(path).value_or(""), text) << "a failed read must change nothing";
    return got;
  }

  // A valid envelope of kToken under the test identity, with fields given
  // as bytes so that tests can pick their lengths.
  envelope sealWith(std::string_view salt, std::string_view nonce) {
    // Builds the envelope from the key derivation and the cipher directly, because SetRefresh
    // draws its own salt and nonce and offers no way to choose them.
    auto key = deriveKey(kIdentity, salt);
    EXPECT_TRUE(key);
    auto sealed = aesGcmSeal(key.value_or(std::string(32, '\0')), nonce, kToken);
    EXPECT_TRUE(sealed);
    return {1, base64Encode(salt), base64Encode(nonce), base64Encode(sealed.value_or(""))};
  }
};

// Cuts at three places: nothing at all, half the text, and everything but the closing brace. The
// last shows that an almost complete file is not accepted either.
TEST_F(FileStoreReadTest, EmptyOrTruncatedFileGivesTheJsonError) {
  ASSERT_FALSE(store(path)->SetRefresh(kToken));
  const std::string good = readFile(path).value();
  for (const std::string& text :
       {std::string(), good.substr(0, good.size() / 2), good.substr(0, good.size() - 1)}) {
    auto got = readWith(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message().rfind("json: ", 0), 0u) << got.error().message();
  }
}

TEST_F(FileStoreReadTest, VersionAndExtraKeysAreNotExamined) {
  const envelope env = sealWith(std::string(16, 's'), std::string(12, 'n'));
  const std::string fields =
      "\"salt\":\"" + env.Salt + "\",\"nonce\":\"" + env.Nonce + "\",\"ct\":\"" + env.CT + "\"";
  // The same three fields decrypt under version 1, 2, 0 or -7, with the version null or absent,
  // among unknown keys, and in another order with whitespace. A reader that began to check the
  // version would break these cases.
  for (const std::string& text : {
           "{\"v\":1," + fields + "}",
           "{\"v\":2," + fields + "}",
           "{\"v\":0," + fields + "}",
           "{\"v\":-7," + fields + "}",
           "{" + fields + "}",
           "{\"v\":null," + fields + "}",
           "{\"kdf\":\"argon2\",\"v\":1," + fields + ",\"note\":{\"a\":[1,2]}}",
           " {\n  \"ct\": \"" + env.CT + "\", \"nonce\": \"" + env.Nonce + "\", \"salt\": \"" +
               env.Salt + "\"\n}\n",
       }) {
    auto got = readWith(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, kToken);
  }
}

TEST_F(FileStoreReadTest, WrongTypesAndNonObjectsFail) {
  const envelope env = sealWith(std::string(16, 's'), std::string(12, 'n'));
  // These texts are well-formed JSON, unlike the truncated ones above. Only the failure is
  // asserted, not which error it is.
  for (const std::string& text : {
           "{\"v\":\"1\",\"salt\":\"" + env.Salt + "\"}",
           std::string("{\"v\":1.5}"),
           std::string("{\"salt\":16}"),
           "{\"ct\":[\"" + env.CT + "\"]}",
           std::string("[]"),
           std::string("\"text\""),
           std::string("null"),
       }) {
    auto got = readWith(text);
    EXPECT_FALSE(got) << text;
  }
}

// Writes use 16 salt bytes, but reads do not insist on that: the key is derived from whatever the
// field decodes to, even zero bytes.
TEST_F(FileStoreReadTest, SaltOfAnyLengthIsUsedAsItDecodes) {
  for (std::size_t n : {0u, 1u, 8u, 15u, 17u, 64u}) {
    auto got = readWith(encodeEnvelope(sealWith(std::string(n, 'z'), std::string(12, 'n'))));
    ASSERT_TRUE(got) << n << ": " << got.error().message();
    EXPECT_EQ(*got, kToken);
  }
}

TEST_F(FileStoreReadTest, NonceOfAnotherLengthFailsClearly) {
  const envelope good = sealWith(std::string(16, 's'), std::string(12, 'n'));
  // Lengths on both sides of the required 12. Only the nonce is replaced, and the error must name
  // the decoded length, for example "got 11", instead of reporting an authentication failure.
  for (std::size_t n : {0u, 11u, 13u, 16u}) {
    envelope env = good;
    env.Nonce = base64Encode(std::string(n, 'n'));
    auto got = readWith(encodeEnvelope(env));
    ASSERT_FALSE(got) << n;
    EXPECT_EQ(got.error().message(), "cipher: nonce must be 12 bytes, got " + std::to_string(n));
  }
}

TEST_F(FileStoreReadTest, CiphertextShorterThanTheTagFailsAuthentication) {
  const envelope good = sealWith(std::string(16, 's'), std::string(12, 'n'));
  // Fewer than 16 bytes cannot hold the tag. The bytes are decoded, cut and encoded again so that
  // the base64 stays valid and the read gets as far as the cipher.
  for (std::size_t n : {0u, 1u, 15u}) {
    envelope env = good;
    env.CT = base64Encode(base64Decode(good.CT).value().substr(0, n));
    auto got = readWith(encodeEnvelope(env));
    ASSERT_FALSE(got) << n;
    EXPECT_TRUE(is(got.error(), errMessageAuthFailed)) << got.error().message();
  }
}

TEST_F(FileStoreReadTest, BadBase64InAnyFieldIsTheDecodingError) {
  const envelope good = sealWith(std::string(16, 's'), std::string(12, 'n'));
  struct Case {
    const char* field;
    // A pointer to member lets one loop damage salt, nonce and ciphertext in turn while the other
    // two fields stay valid.
    std::string envelope::*member;
  };
  for (const Case& c : {Case{"salt", &envelope::Salt}, Case{"nonce", &envelope::Nonce},
                        Case{"ct", &envelope::CT}}) {
    // Four kinds of damage: characters outside the alphabet, a short text without padding, a good
    // value with its first character dropped (a 24-character salt becomes 23), and a good value
    // whose first character becomes "-", which keeps the length but is not in the standard
    // alphabet.
    for (const std::string& bad : {std::string("not base64!"), std::string("AAA"),
                                   (good.*c.member).substr(1), "-" + (good.*c.member).substr(1)}) {
      envelope env = good;
      env.*c.member = bad;
      auto got = readWith(encodeEnvelope(env));
      ASSERT_FALSE(got) << c.field << " " << bad;
      EXPECT_EQ(got.error().message().rfind("base64: ", 0), 0u)
          << c.field << ": " << got.error().message();
    }
  }
}

// The worked example of docs/secret-file.md, made by an implementation
// written from the document alone.
TEST_F(FileStoreTest, DocumentedExampleDecrypts) {
  // The fallback is relative to the working directory. The data folder must lie two levels below
  // the one that contains docs, because the document is found from it through "/../..".
  const std::string data = getEnv("TW_TEST_DATA").value_or("tests/data");
  const std::string fixture = data + "/secret-file/example.json";
  auto text = readFile(fixture);
  ASSERT_TRUE(text) << text.error().message();
  const std::string identity = "tarnwick-mid-1:4c1f0e4b9d2a4e7f8a6b3c5d2e1f0a9b";
  // The store opens the fixture in place, so the securing function fails the test if it is ever
  // called.
  fileStore s(fixture, fixedIdentity(identity), [](std::string_view, Inheritance) {
    ADD_FAILURE() << "a read secures nothing";
    return Error();
  });
  auto got = s.GetRefresh();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "fake-rt.2f9c61e0-example-only");
  // The document shows exactly this file.
  auto doc = readFile(data + "/../../docs/secret-file.md");
  ASSERT_TRUE(doc) << doc.error().message();
  // Searches for the complete file text, so a change to the fixture has to be made in the document
  // too, down to the byte.
  EXPECT_NE(doc->find(*text), std::string::npos) << "docs/secret-file.md shows another file";
  EXPECT_NE(doc->find(identity), std::string::npos);
}

// The prefix of the result tells the source: "tarnwick-mid-1:" for an id file,
// "tarnwick-hostname-1:" for the host name. When the host name fails as well, the result is the
// second prefix with nothing after it.
TEST(MachineID, FirstNonBlankIdFileElseHostName) {
  TempDir dir;
  const std::string a = dir.join("a"), b = dir.join("b"), missing = dir.join("missing");
  auto host = [] { return Result<std::string>("build-host"); };
  auto noHost = [] { return Result<std::string>(Unexpected(Error("no host name"))); };
  struct Case {
    const char* name;
    std::string aContent, bContent;  // "-" for no file
    std::function<Result<std::string>()> hostName;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first file, trimmed", " \t0123abcd\n", "ffff", host, "tarnwick-mid-1:0123abcd"},
      {"first missing", "-", "\n5678\r\n", host, "tarnwick-mid-1:5678"},
      {"first blank", " \n\t", "5678", host, "tarnwick-mid-1:5678"},
      {"inner spaces kept", "ab cd\n", "-", host, "tarnwick-mid-1:ab cd"},
      {"both blank", "\n", "", host, "tarnwick-hostname-1:build-host"},
      {"no files", "-", "-", host, "tarnwick-hostname-1:build-host"},
      {"no host name either", "-", "-", noHost, "tarnwick-hostname-1:"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, since "-" relies on the file being absent. Removing a
    // path that does not exist is not an error.
    std::filesystem::remove(a);
    std::filesystem::remove(b);
    if (c.aContent != "-") {
      ASSERT_TRUE(testing::writeText(a, c.aContent));
    }
    if (c.bContent != "-") {
      ASSERT_TRUE(testing::writeText(b, c.bContent));
    }
    const std::vector<std::string_view> files = {a, b};
    EXPECT_EQ(machineIDFrom(files, c.hostName), c.want) << c.name;
  }
  // A folder where a file is expected counts as unreadable.
  const std::string folder = dir.path();
  const std::vector<std::string_view> folderFirst = {folder, missing};
  EXPECT_EQ(machineIDFrom(folderFirst, host), "tarnwick-hostname-1:build-host");
}

TEST_F(FileStoreTest, WriteCreatesAndSecuresTheFolderThenTheFile) {
  const std::string folder = dir.join("a/b");
  // Both a and a/b are created, but the expected calls name only a/b, the folder that directly
  // holds the file. The file is secured under its temporary name, before the rename gives it the
  // final one.
  const std::string p = dir.join("a/b/secret.json");
  ASSERT_FALSE(store(p)->SetRefresh(kToken));
  EXPECT_TRUE(isDir(folder));
  // The folder is named as the system spells it out in full.
  const std::vector<SecureCall> want = {
      {absPath(folder).value(), Inheritance::subContainersAndObjects},
      {p + ".tmp", Inheritance::none}};
  EXPECT_EQ(calls, want);
  EXPECT_EQ(store(p)->GetRefresh().value_or("<error>"), kToken);
}

TEST_F(FileStoreTest, FailedSecuringOfTheTemporaryFileRemovesItAndKeepsTheOldFile) {
  ASSERT_FALSE(store(path)->SetRefresh("fake-old-token"));
  const std::string before = readFile(path).value();
  const Error denied("access denied for the test");
  fileStore s(path, fixedIdentity(kIdentity), [&](std::string_view p, Inheritance i) {
    // Refuses only the temporary file, so the failure falls between creating that file and
    // renaming it over the old one.
    if (p.ends_with(".tmp")) return denied;
    return applyOwnerOnlyDACL(p, i);
  });
  Error err = s.SetRefresh("fake-new-token");
  EXPECT_TRUE(err.sameAs(denied)) << err.message();
  EXPECT_TRUE(isNotExist(readFile(path + ".tmp").error()));
  EXPECT_EQ(readFile(path).value(), before);
  EXPECT_EQ(s.GetRefresh().value_or("<error>"), "fake-old-token");
}

TEST_F(FileStoreTest, FailedSecuringOfTheFolderWritesNothing) {
  const Error denied("access denied for the test");
  fileStore s(dir.join("new/secret.json"), fixedIdentity(kIdentity),
              [&](std::string_view, Inheritance) { return denied; });
  // The folder is secured before the temporary file is created, so a refusal here leaves the new
  // folder in place but empty.
  EXPECT_TRUE(s.SetRefresh(kToken).sameAs(denied));
  EXPECT_TRUE(std::filesystem::is_empty(dir.join("new")));
}

TEST_F(FileStoreTest, FailedRenameKeepsTheOldFileAndLeavesTheTemporaryOne) {
  // A folder where the secret file should be: the rename cannot replace it.
  ASSERT_FALSE(makeDirs(dir.join("secret.json/inside"), 0700));
  Error err = store(path)->SetRefresh(kToken);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rename " + path + ".tmp " + path + ": ", 0), 0u) << err.message();
  // Unlike a failed securing, a failed rename leaves the temporary file, with the target
  // untouched.
  EXPECT_TRUE(isDir(dir.join("secret.json/inside")));
  EXPECT_TRUE(readFile(path + ".tmp").has_value());
  // The next write replaces the leftover.
  ASSERT_GT(std::filesystem::remove_all(dir.join("secret.json")), 0u);
  ASSERT_FALSE(store(path)->SetRefresh(kToken));
  EXPECT_EQ(store(path)->GetRefresh().value_or("<error>"), kToken);
}

TEST_F(FileStoreTest, FolderThatCannotBeCreatedIsTheError) {
  // A regular file stands where the parent folder should be, so creating the folder fails and the
  // securing step is never reached.
  ASSERT_TRUE(testing::writeText(dir.join("blocker"), "x"));
  Error err = store(dir.join("blocker/secret.json"))->SetRefresh(kToken);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("mkdir ", 0), 0u) << err.message();
  EXPECT_TRUE(calls.empty());
}

// A folder that existed before and is not the data folder belongs to
// others (the working folder, a shared folder, a root): a write there
// secures the file alone and leaves the folder's access as it was.
TEST_F(FileStoreTest, FolderThatWasThereAlreadyIsNotSecured) {
  // The two relative names below resolve against the working directory, which therefore has to be
  // the temporary folder.
  testing::WorkingDirGuard cwd(dir.path());
  for (const std::string& p :
       {std::string("secret.json"), dir.join("secret.json"), std::string("./secret.json")}) {
    // The fixture keeps adding to this list, so without clearing it the second path would also
    // show the call of the first.
    calls.clear();
    Error err = store(p)->SetRefresh(kToken);
    EXPECT_FALSE(err) << p << ": " << err.message();
    const std::vector<SecureCall> want = {{p + ".tmp", Inheritance::none}};
    EXPECT_EQ(calls, want) << p;
    EXPECT_EQ(store(p)->GetRefresh().value_or("<error>"), kToken) << p;
  }
}

TEST_F(FileStoreTest, RootFolderIsNeitherCreatedNorSecured) {
  // A name too long for any file system: the write fails at the file
  // itself, which shows that the folder steps were skipped, and nothing
  // lands in the root.
  const std::string tooLong(300, 'n');
  // The random number makes it unlikely that such a folder already exists, which would spoil the
  // final check.
  const std::string missing = "/tw-missing-" + std::to_string(std::random_device()());
  // Three spellings of the root as parent: directly, by climbing out of the temporary folder (a
  // ".." at the root stays at the root), and through a folder that does not exist, which must not
  // be created just to be left again.
  for (const std::string& p : {"/" + tooLong, dir.join("../../../../../../../..") + "/" + tooLong,
                               missing + "/../" + tooLong}) {
    // Should the folder ever be taken for the agent's own, the root's
    // access must still not change here.
    std::vector<std::string> secured;
    fileStore s(p, fixedIdentity(kIdentity), [&](std::string_view path, Inheritance) {
      secured.emplace_back(path);
      return Error("refused by the test");
    });
    Error err = s.SetRefresh(kToken);
    ASSERT_TRUE(err) << p;
    // An error starting with "open " comes from the file step. A "mkdir " error or the refusal
    // from the lambda would mean that the root had been treated as a folder to create or secure.
    EXPECT_EQ(err.message().rfind("open ", 0), 0u) << err.message();
    EXPECT_TRUE(secured.empty()) << p;
  }
  EXPECT_FALSE(isDir(missing)) << "a folder on the way to the root was created";
}

// Readers see the old token or the new one, never a file half written,
// whether they share a store with the writers or not.
void hammer(const std::vector<fileStore*>& stores, const std::set<std::string>& tokens) {
  std::atomic<int> readFailures = 0, writeFailures = 0, strangers = 0;
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Spreads four threads over the stores and tokens: with two stores, threads 0 and 2 use the
      // first and 1 and 3 the second. With three tokens, thread 3 writes the same one as thread 0.
      fileStore* s = stores[t % stores.size()];
      auto token = std::next(tokens.begin(), static_cast<long>(t % tokens.size()));
      for (int i = 0; i < 3; ++i) {
        // Even threads write, read, write and odd ones read, write, read, so reads and writes
        // overlap from the start.
        if ((i + t) % 2 == 0) {
          if (Error e = s->SetRefresh(*token)) {
            ++writeFailures;
            ADD_FAILURE() << "write: " << e.message();
          }
        } else if (auto got = s->GetRefresh(); !got) {
          ++readFailures;
          ADD_FAILURE() << "read: " << got.error().message();
        } else if (!tokens.contains(*got)) {
          // A read that succeeds with a value nobody wrote. An empty string counts too, so the
          // file must exist before the threads start.
          ++strangers;
        }
      }
    });
  }
  // Destroying a jthread joins it, so all counts are final before they are compared.
  threads.clear();
  EXPECT_EQ(readFailures, 0);
  EXPECT_EQ(writeFailures, 0);
  EXPECT_EQ(strangers, 0);
}

TEST_F(FileStoreTest, ConcurrentUseOfOneStore) {
  auto s = store(path);
  const std::set<std::string> tokens = {"fake-token-a", "fake-token-b", "fake-token-c"};
  // Written up front, because a read of an absent file succeeds with an empty string, which hammer
  // would count as a stranger.
  ASSERT_FALSE(s->SetRefresh("fake-token-a"));
  hammer({s.get()}, tokens);
  EXPECT_TRUE(tokens.contains(s->GetRefresh().value_or("<error>")));
}

TEST_F(FileStoreTest, ConcurrentUseOfTwoStoresForOnePath) {
  // Two separate objects that meet only at the path, so the outcome must hold without the stores
  // knowing of each other.
  fileStore a(path, fixedIdentity(kIdentity)), b(path, fixedIdentity(kIdentity));
  const std::set<std::string> tokens = {"fake-token-a", "fake-token-b", "fake-token-c"};
  ASSERT_FALSE(a.SetRefresh("fake-token-a"));
  hammer({&a, &b}, tokens);
  // Which write lands last depends on scheduling, so any of the three tokens is accepted.
  // "<error>" is not among them, so a failed read cannot pass.
  EXPECT_TRUE(tokens.contains(b.GetRefresh().value_or("<error>")));
}

}  // namespace
}  // namespace tw
