/*
 * Tests how the trust store finds and reads CA certificates. environment_store_locations decides
 * what SSL_CERT_FILE and SSL_CERT_DIR name. probe_store_locations falls back to candidate paths
 * that exist. load_system_store and load_store_locations turn bundles and directories into decoded
 * certificate bytes plus a list of StoreError values. Each test builds its files in temporary
 * directories and checks both the certificates and the exact error messages.
 */
#include "transport/trust_store.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/certs.hpp"

namespace quenlox {
namespace {

using testing::TempDir;

// Gives the expected decoded bytes of a certificate, so they compare directly with the entries of
// StoreLoad::certificates.
std::vector<std::uint8_t> vec(std::string_view text) { return {text.begin(), text.end()}; }

// A PEM certificate section around arbitrary bytes: the loader does not parse certificates.
std::string section(std::string_view base64, std::string_view label = "CERTIFICATE") {
  return fmt::format("-----BEGIN {}-----\n{}\n-----END {}-----\n", label, base64, label);
}

// Collects the rendered errors in order, so a test pins both the count and the wording of every
// error at once.
std::vector<std::string> messages(const StoreLoad& load) {
  std::vector<std::string> out;
  for (const StoreError& error : load.errors) out.push_back(error.message());
  return out;
}

TEST(StoreLocations, WhatTheEnvironmentNames) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> dir;
    std::optional<std::string> bundle;
    std::vector<std::string> directories;
    bool named;
  };
  // A set file counts as named even when it is empty; the dir is split on ':' with empty parts
  // dropped, so "/a::/b:" gives {"/a", "/b"}, and a dir of only colons names nothing.
  const Case cases[] = {
      {"", std::nullopt, "", {}, true},
      {"/x/bundle.pem", std::nullopt, "/x/bundle.pem", {}, true},
      {std::nullopt, "/a::/b:", std::nullopt, {"/a", "/b"}, true},
      {"/f", "/d", "/f", {"/d"}, true},
      {std::nullopt, "", std::nullopt, {}, false},
      {std::nullopt, ":::", std::nullopt, {}, false},
      {std::nullopt, std::nullopt, std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    auto named = environment_store_locations({c.file, c.dir});
    // Prints the case's inputs, with "-" for unset, so a failing row can be identified.
    ASSERT_EQ(named.has_value(), c.named) << c.file.value_or("-") << " " << c.dir.value_or("-");
    if (!named) continue;
    EXPECT_EQ(named->bundle_file, c.bundle);
    EXPECT_EQ(named->directories, c.directories);
  }
}

TEST(StoreLocations, ProbeTakesTheFirstBundleThatExistsAndEveryDirectory) {
  TempDir dir;
  std::string missing = dir.path() + "/missing.pem";
  std::string first = dir.write("cacert.pem", "");
  std::string second = dir.write("cert.pem", "");
  StoreCandidates candidates{{missing, first, second}, {dir.path() + "/nodir", dir.path()}};
  // Only missing.pem is absent, so cacert.pem wins, and "/nodir" is dropped from the directories.
  StoreLocations probed = probe_store_locations({}, candidates);
  EXPECT_EQ(probed.bundle_file, first);
  EXPECT_EQ(probed.directories, std::vector<std::string>{dir.path()});

  // An SSL_CERT_DIR that exists unsplit comes first; an SSL_CERT_FILE that does not exist is passed over.
  StoreLocations with_env = probe_store_locations({missing, dir.path()}, candidates);
  EXPECT_EQ(with_env.bundle_file, first);
  // The same directory appears twice: once from the environment and once from the candidates, so
  // duplicates are not removed.
  EXPECT_EQ(with_env.directories, (std::vector<std::string>{dir.path(), dir.path()}));

  // Nothing existing is not an error: the load is empty and quiet.
  StoreLoad nothing = load_system_store({}, {{missing}, {dir.path() + "/nodir"}});
  EXPECT_TRUE(nothing.certificates.empty());
  EXPECT_TRUE(nothing.errors.empty());
}

TEST(LoadSystemStore, NamedFileIsTakenWithoutProbing) {
  TempDir dir;
  std::string candidate = dir.write("candidate.pem", section("aGk="));
  StoreCandidates candidates{{candidate}, {dir.path()}};

  // An empty named file is still read rather than probed, so the error shows the path as ''.
  StoreLoad empty = load_system_store({"", std::nullopt}, candidates);
  EXPECT_TRUE(empty.certificates.empty());
  EXPECT_EQ(messages(empty),
            std::vector<std::string>{"failed to read PEM from file: No such file or directory (os error 2) at ''"});

  std::string missing = dir.path() + "/missing.pem";
  StoreLoad gone = load_system_store({missing, std::nullopt}, candidates);
  EXPECT_TRUE(gone.certificates.empty());
  EXPECT_EQ(messages(gone), std::vector<std::string>{"failed to read PEM from file: No such file or directory (os "
                                                     "error 2) at '" + missing + "'"});
}

TEST(LoadSystemStore, FirstCandidateUnreadableEndsTheSearch) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/a-directory");
  std::string later = dir.write("later.pem", section("aGk="));
  // The directory exists, so probing picks it; reading it then fails and later.pem is never tried.
  StoreLoad load = load_system_store({}, {{dir.path() + "/a-directory", later}, {}});
  EXPECT_TRUE(load.certificates.empty());
  EXPECT_EQ(messages(load), std::vector<std::string>{"failed to read PEM from file: Is a directory (os error 21) at '" +
                                                     dir.path() + "/a-directory'"});
}

TEST(LoadStoreLocations, DirectoriesLinksSortingAndBadSections) {
  TempDir bundle_dir;
  TempDir a;
  TempDir b;
  std::string bundle = bundle_dir.write(
      "bundle.pem", section("aGk=", "PRIVATE KEY") + section("Ynll") + section("aGk=") + section("!") +
                        section("aGk="));  // "hi" twice around a bad section
  std::string file = a.write("cert.pem", section("Ynll") + section("aGl0aGVyZQ=="));  // "bye", "hithere"
  ASSERT_EQ(::symlink(file.c_str(), (a.path() + "/3f2a1b.0").c_str()), 0);
  ASSERT_EQ(::symlink((a.path() + "/gone.pem").c_str(), (a.path() + "/dangling.0").c_str()), 0);
  std::filesystem::create_directory(a.path() + "/sub");
  a.write("sub/deep.pem", section("ZGVlcA=="));  // not read: no descent
  b.write(".hidden", section("aA=="));           // "h"

  // The trailing '/' on b's path is accepted the same way.
  StoreLoad load = load_store_locations({bundle, {a.path(), b.path() + "/"}});
  // The result is deduplicated and sorted bytewise. The "PRIVATE KEY" section is skipped. The
  // dangling link is passed over without an error, and the file seen through the symlink adds
  // nothing new. "bye" from the bundle and from cert.pem appears once.
  EXPECT_EQ(load.certificates, (std::vector<std::vector<std::uint8_t>>{vec("bye"), vec("h"), vec("hi"),
                                                                      vec("hithere")}));
  // The bad section gives one error, but the sections after it are still loaded.
  EXPECT_EQ(messages(load),
            std::vector<std::string>{"failed to read PEM from file: base64 decode error: InvalidCharacter(33)"});

  StoreLoad missing_dir = load_store_locations({std::nullopt, {a.path() + "/none"}});
  EXPECT_EQ(messages(missing_dir), std::vector<std::string>{"opening directory: No such file or directory (os error "
                                                            "2) at '" + a.path() + "/none'"});
}

TEST(StoreError, PathBytesThatAreNotUtf8ShowAsReplacement) {
  StoreError error;
  error.context = "failed to open file";
  error.error = IoError::from_errno(EACCES);
  error.path = "/x/\xff.pem";
  // The invalid byte 0xff is shown as U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(error.message(), "failed to open file: Permission denied (os error 13) at '/x/\xef\xbf\xbd.pem'");
}

}  // namespace
}  // namespace quenlox
