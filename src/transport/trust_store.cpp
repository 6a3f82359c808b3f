/*
 * Loads trust anchor certificates from a bundle file and directories named by SSL_CERT_FILE /
 * SSL_CERT_DIR or, when those name nothing, from candidate paths that exist. load_system_store
 * picks the locations through environment_store_locations, falling back to probe_store_locations,
 * and hands them to load_store_locations. That function reads the bundle first and then each
 * directory in order, with every step appending DER certificates and errors to one StoreLoad. It
 * finishes by sorting the certificates by bytes and dropping duplicates. No failure stops the
 * load: each becomes one StoreError, in the order met.
 */
#include "transport/trust_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "transport/input_file.hpp"
#include "transport/text.hpp"

namespace quenlox {

namespace {

// Shared by open failures and PEM reader failures of a file, so both read the same in messages.
constexpr std::string_view kReadPem = "failed to read PEM from file";

// Builds an Io entry; the path is kept as raw bytes and only made readable by message().
StoreError io_error(std::string_view context, IoError error, const std::string& path) {
  StoreError out;
  out.context = context;
  out.kind = StoreError::Kind::Io;
  out.error = std::move(error);
  out.path = path;
  return out;
}

// stat follows links and accepts any kind of file, directories included; any stat failure, such as
// a denied search, counts as absent.
bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Deleter for the unique_ptr in load_pem_directory, so the listing is closed on every return.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Byte-wise order, the shorter first when one is a prefix of the other. Spelled out because g++ 12 at -O3 warns
// about the memcmp it inlines into the vectors' own operator<.
bool bytes_before(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Example: {1,2} sorts before {1,2,3}, and {1,3} after it. With an empty side, memcmp is never
  // called with a possibly null data pointer.
  std::size_t common = std::min(a.size(), b.size());
  int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order < 0 || (order == 0 && a.size() < b.size());
}

}  // namespace

// A Pem entry carries no path; only Io entries name the file or directory.
std::string StoreError::message() const {
  if (kind == Kind::Pem) return fmt::format("{}: {}", context, pem.message());
  return fmt::format("{}: {} at '{}'", context, error.text(), lossy_utf8(path));
}

StoreEnvironment StoreEnvironment::from_process() {
  StoreEnvironment out;
  // A variable set to an empty string is kept as an empty string, not treated as absent.
  if (const char* file = std::getenv("SSL_CERT_FILE")) out.cert_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR")) out.cert_dir = dir;
  return out;
}

std::optional<StoreLocations> environment_store_locations(const StoreEnvironment& environment) {
  StoreLocations out;
  out.bundle_file = environment.cert_file;  // present counts, even when empty
  if (environment.cert_dir) {
    std::string_view rest = *environment.cert_dir;
    // Splits at every colon and skips empty parts: "a::b:" gives {"a", "b"}, and ":" gives no
    // directory at all.
    for (;;) {
      std::size_t colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      if (!part.empty()) out.directories.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Only an absent SSL_CERT_FILE and no non-empty SSL_CERT_DIR part count as naming nothing.
  if (!out.bundle_file && out.directories.empty()) return std::nullopt;
  return out;
}

StoreLocations probe_store_locations(const StoreEnvironment& environment, const StoreCandidates& candidates) {
  StoreLocations out;
  // Environment values are used here only when they exist, and SSL_CERT_DIR is taken whole,
  // without splitting at colons.
  if (environment.cert_file && exists(*environment.cert_file)) out.bundle_file = environment.cert_file;
  if (environment.cert_dir && exists(*environment.cert_dir)) out.directories.push_back(*environment.cert_dir);
  if (!out.bundle_file) {
    // The first existing bundle in candidate order wins; later ones are not read.
    auto found = std::ranges::find_if(candidates.bundle_files, exists);
    if (found != candidates.bundle_files.end()) out.bundle_file = *found;
  }
  // Every existing candidate directory is added after the environment's, so a directory can appear
  // twice; duplicate certificates are removed later.
  for (const std::string& directory : candidates.directories) {
    if (exists(directory)) out.directories.push_back(directory);
  }
  return out;
}

StoreLoad load_store_locations(const StoreLocations& locations) {
  StoreLoad load;
  // Errors and certificates accumulate in this order: bundle first, then directories as listed.
  if (locations.bundle_file) load_pem_file(*locations.bundle_file, load);
  for (const std::string& directory : locations.directories) load_pem_directory(directory, load);
  // Sorting first lets unique drop every copy of a certificate found in both the bundle and a
  // directory.
  std::ranges::sort(load.certificates, bytes_before);
  auto [first, last] = std::ranges::unique(load.certificates);
  load.certificates.erase(first, last);
  return load;
}

StoreLoad load_system_store(const StoreEnvironment& environment, const StoreCandidates& candidates) {
  // Named locations are used even when they do not exist; their failures are reported as errors
  // instead of falling back to the candidates.
  if (auto named = environment_store_locations(environment)) return load_store_locations(*named);
  return load_store_locations(probe_store_locations(environment, candidates));
}

StoreLoad load_system_store() { return load_system_store(StoreEnvironment::from_process(), StoreCandidates{}); }

void load_pem_file(const std::string& path, StoreLoad& load) {
  auto file = InputFile::open(path);
  if (!file) {
    load.errors.push_back(io_error(kReadPem, std::move(file.error()), path));
    return;
  }
  // The reader pulls bytes through this lambda; `file` lives until the function returns, so it
  // outlives the reader.
  PemReader reader([&file](std::span<std::uint8_t> buffer) { return file->read(buffer); });
  for (;;) {
    auto section = reader.next();
    if (!section) {
      // A PEM error is recorded without a path and the loop asks for the next section; an I/O
      // error ends this file.
      if (auto* pem = std::get_if<PemError>(&section.error())) {
        StoreError error;
        error.context = kReadPem;
        error.kind = StoreError::Kind::Pem;
        error.pem = std::move(*pem);
        load.errors.push_back(std::move(error));
        continue;
      }
      load.errors.push_back(io_error(kReadPem, std::move(std::get<IoError>(section.error())), path));
      return;
    }
    // An empty section means the end of the input.
    if (!*section) return;
    // Sections with any other label are skipped.
    if ((*section)->label == "CERTIFICATE") load.certificates.push_back(std::move((*section)->der));
  }
}

void load_pem_directory(const std::string& path, StoreLoad& load) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  if (!dir) {
    load.errors.push_back(io_error("opening directory", IoError::from_errno(errno), path));
    return;
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // A failing listing is not resumed: it would only fail again.
      if (errno != 0) load.errors.push_back(io_error("reading directory entries", IoError::from_errno(errno), path));
      return;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Joins with exactly one slash: "/etc/ssl/certs/" and "/etc/ssl/certs" both give
    // "/etc/ssl/certs/a.pem".
    std::string entry_path = path;
    if (!entry_path.ends_with('/')) entry_path += '/';
    entry_path += name;
    struct stat info;
    // stat follows links, so a link to a regular file is loaded; other stat failures are recorded
    // and the listing goes on.
    if (::stat(entry_path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;  // a dangling link
      load.errors.push_back(io_error("failed to open file", IoError::from_errno(errno), entry_path));
      continue;
    }
    // Only regular files are read; subdirectories are not descended into.
    if (S_ISREG(info.st_mode)) load_pem_file(entry_path, load);
  }
}

}  // namespace quenlox
