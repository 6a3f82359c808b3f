/*
 * Builds the tool's command line on CLI11: a root app with the subcommands fingerprint, serve and
 * help, whose value options are registered through add_value so that their raw text lands in
 * State's strings and is checked afterwards, in command-line order, by the value parsers' own
 * messages. parse rewrites "--opt=" arguments, rejects "--verbose=", runs CLI11 and keeps a help,
 * version or parse error aside, then lets the first bad value outrank it. Only when nothing failed
 * does from_parse_result convert the strings into a Fingerprint or Serve. HelpFormatter holds help
 * texts keyed by option pointer, and render_help switches it to long texts for one rendering.
 * State is built and defined once in the constructor; it sits behind a unique_ptr, so moving a
 * CliDefinition leaves the option pointers it stores valid.
 */
#include "cli/cli.hpp"

#include <functional>
#include <map>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "transport/text.hpp"

namespace quenlox {

namespace {

// Trailer that ends every usage error built in this file.
constexpr std::string_view more_information = "For more information, try '--help'.\n";

// Help texts of one option: the short one is the option's description; the long one, when given, replaces it
// under --help; a default is shown after either.
struct OptionTexts {
  // Replaces the description only under --help and only when non-empty.
  std::string long_help;
  // Appended as " [default: …]" in both the short and the long form whenever non-empty.
  std::string default_text;
};

// CLI11's layout with the option texts of this tool: "<VALUE>" after a value option, short or long help, defaults.
class HelpFormatter final : public CLI::Formatter {
 public:
  // Set by render_help for a single make_help call and reset to false right after it.
  bool long_help = false;
  // Options without an entry, such as flags and the help command's positional, get their plain
  // description.
  std::map<const CLI::Option*, OptionTexts> texts;

  // Only add_value sets an option text (" <VALUE>"); flags get none, so nothing follows their
  // names.
  std::string make_option_opts(const CLI::Option* option) const override { return option->get_option_text(); }

  std::string make_option_desc(const CLI::Option* option) const override {
    std::string description = option->get_description();
    auto found = texts.find(option);
    if (found == texts.end()) return description;
    // For --depth, --help shows the two-paragraph text and -h the one-liner, and both then end
    // with " [default: 16]".
    if (long_help && !found->second.long_help.empty()) description = found->second.long_help;
    if (!found->second.default_text.empty()) description += fmt::format(" [default: {}]", found->second.default_text);
    return description;
  }

  std::string make_description(const CLI::App* app) const override {
    std::string description = app->get_description();
    // A blank line follows a description, and an empty description leaves no gap.
    return description.empty() ? std::string() : description + "\n\n";
  }
};

// The parser's own 16-bit number: the decimal reasons, and its range when the number is too large.
std::string check_port_number(std::string_view text) {
  // Example: "70000" gives TooLarge and the message "70000 is not in 0..=65535"; any other reason
  // uses decimal_fault_text.
  auto port = parse_decimal(text, 65535);
  if (port) return {};
  if (port.error() == DecimalFault::TooLarge) return fmt::format("{} is not in 0..=65535", text);
  return std::string(decimal_fault_text(port.error()));
}

}  // namespace

struct CliDefinition::State {
  std::string program;
  CLI::App root;
  // Installed on root in define and used again directly by render_help, so both share the
  // long_help switch and the texts.
  std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>();
  CLI::App* fingerprint = nullptr;
  CLI::App* serve = nullptr;
  CLI::App* help_command = nullptr;

  // Raw values as the parser collected them; the value parsers turn them into the fields.
  std::string fp_host, fp_nfc_port = "902";
  bool fp_verbose = false;
  std::string host, user, vm_id, disk, thumbprint, ca_file, depth = "16";
  // Spelled with compression_text so that parse_compression reads the default back.
  std::string compression{compression_text(Compression::Skipz)};
  std::string transport{transport_text(Transport::Nfcssl)};
  bool verbose = false;
  std::vector<std::string> help_names;

  // Kept to ask count() in from_parse_result and to declare the exclusion in define.
  CLI::Option* thumbprint_option = nullptr;
  CLI::Option* ca_file_option = nullptr;

  // What every value option takes. The values are checked here, after CLI11 has collected them, rather than by
  // CLI11's validators, which run in the order the options were defined and not in command-line order.
  struct ValueOption {
    const CLI::App* app;
    const CLI::Option* option;
    std::string long_name;
    std::string display;  // "--depth <DEPTH>"
    std::function<std::string(const std::string&)> check;  // the value parser's message for a bad value, or ""
    bool path;  // any bytes but not empty, instead of UTF-8 text
  };
  // In definition order; first_value_error matches CLI11's options to these entries by pointer.
  std::vector<ValueOption> value_options;

  explicit State(std::string name) : program(std::move(name)), root("Reads VMware virtual disks over NFC", program) {}

  CLI::Option* add_value(CLI::App* app, const std::string& long_name, const std::string& value_name,
                         std::string& target, std::string help, std::function<std::string(const std::string&)> check,
                         OptionTexts texts = {}, bool path = false) {
    // CLI11 writes the collected text into `target`, one of State's raw-value strings.
    CLI::Option* option = app->add_option(long_name, target, std::move(help));
    option->option_text(fmt::format(" <{}>", value_name));
    // With Throw, giving the same option twice is a parse error instead of one value silently
    // winning.
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    std::string display = fmt::format("{} <{}>", long_name, value_name);
    // Returned so callers can chain required() or keep the pointer.
    value_options.push_back({app, option, long_name, std::move(display), std::move(check), path});
    formatter->texts[option] = std::move(texts);
    return option;
  }

  const ValueOption* find_value_option(const CLI::App* app, std::string_view long_name) const {
    // Exact match on app and long name; flags and unknown options yield nullptr.
    auto found = std::ranges::find_if(
        value_options, [&](const ValueOption& value) { return value.app == app && value.long_name == long_name; });
    return found == value_options.end() ? nullptr : &*found;
  }

  // The usage text for a bad value of `value_option`, or nothing.
  std::optional<std::string> value_fault(const ValueOption& value_option, const std::string& value) const {
    if (value_option.path) {
      // Paths are any bytes: only the empty value is refused, and no UTF-8 check is made.
      if (!value.empty()) return std::nullopt;
      return fmt::format("a value is required for '{}' but none was supplied\n\n{}", value_option.display,
                         more_information);
    }
    // Checked before the option's parser, so a check only ever sees valid UTF-8.
    if (!is_valid_utf8(value)) {
      return fmt::format("invalid UTF-8 was detected in one or more arguments\n\nUsage: {} {} [OPTIONS]\n\n{}", program,
                         value_option.app->get_name(), more_information);
    }
    // Options without a check (user, vm-id, disk) accept any valid UTF-8 value.
    std::string message = value_option.check ? value_option.check(value) : std::string();
    if (message.empty()) return std::nullopt;
    return fmt::format("invalid value '{}' for '{}': {}\n\n{}", value, value_option.display, message,
                       more_information);
  }

  // The first bad value in command-line order, as CLI11 collected them (also when it stopped with an error).
  std::optional<CliError> first_value_error() const {
    for (const CLI::App* app : {fingerprint, serve}) {
      // parse_order lists an option once per occurrence, so this count pairs the n-th occurrence
      // with results()[n]; for "--depth 0 --depth 5", "0" is checked first.
      std::map<const CLI::Option*, std::size_t> taken;
      for (const CLI::Option* option : app->parse_order()) {
        auto found = std::ranges::find(value_options, option, &ValueOption::option);
        std::size_t index = taken[option]++;
        // Flags have no entry, and an occurrence whose value CLI11 never stored, when it stopped
        // early, is skipped.
        if (found == value_options.end() || index >= option->results().size()) continue;
        if (auto text = value_fault(*found, option->results()[index])) return CliError{CliError::Kind::Usage, *text};
      }
    }
    return std::nullopt;
  }

  // CLI11 reads "--user=" as "--user" without a value and then takes the next argument as the value. Here the
  // empty text after '=' is the value, as in "--user ''": such an argument is handed to CLI11 as those two.
  std::vector<std::string> with_empty_values(std::span<const std::string> args) const {
    std::vector<std::string> out;
    const CLI::App* app = &root;
    // After "--" this stays true for every remaining argument; otherwise it covers only the single
    // argument after a value option.
    bool verbatim = false;  // the value of the option before, or everything after "--"
    bool after_marker = false;
    for (const std::string& arg : args) {
      out.push_back(arg);
      if (verbatim) {
        verbatim = after_marker;
        continue;
      }
      if (arg == "--") {
        verbatim = after_marker = true;
      } else if (app == &root) {
        if (arg == fingerprint->get_name()) app = fingerprint;
        if (arg == serve->get_name()) app = serve;
      } else if (arg.starts_with("--")) {
        std::size_t equals = arg.find('=');
        // substr with npos keeps the whole argument, so "--user" is looked up as is; flags and
        // unknown options are left to CLI11.
        if (!find_value_option(app, std::string_view(arg).substr(0, equals))) continue;
        if (equals == std::string::npos) {
          // The next argument is the value and is copied without being inspected, even when it
          // starts with "--".
          verbatim = true;
        } else if (equals + 1 == arg.size()) {
          // Example: "--user=" becomes "--user" and "", while "--user=x" is passed on unchanged.
          out.back().pop_back();
          out.emplace_back();
        }
      }
    }
    return out;
  }

  CLI::Option* add_flag(CLI::App* app, const std::string& long_name, bool& target, std::string help) {
    CLI::Option* option = app->add_flag(long_name, target, std::move(help));
    // As with values, a repeated flag is a parse error.
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    option->disable_flag_override();
    return option;
  }

  template <typename Parser>
  static std::function<std::string(const std::string&)> message_of(Parser parser) {
    // Adapts a parser that returns an expected with a string error: "" on success, otherwise the
    // parser's message.
    return [parser](const std::string& value) -> std::string {
      auto parsed = parser(value);
      return parsed ? std::string() : parsed.error();
    };
  }

  void define() {
    root.formatter(formatter);
    // Exactly one subcommand must be given.
    root.require_subcommand(1);
    root.set_help_flag("-h,--help", "Print help");
    root.set_version_flag("-V,--version", "quenlox 0.2.0", "Print version");

    fingerprint = root.add_subcommand("fingerprint");
    fingerprint->set_help_flag("-h,--help", "Print help");
    add_value(fingerprint, "--host", "HOST", fp_host,
              "Host name or address, with an optional management port (default 443)", message_of(parse_host_port))
        ->required();
    // check_port_number already returns the message, so it needs no message_of.
    add_value(fingerprint, "--nfc-port", "NFC_PORT", fp_nfc_port, "Data port where the host greets before TLS starts",
              check_port_number, {{}, "902"});
    add_flag(fingerprint, "--verbose", fp_verbose,
             "Also report the negotiated TLS version and cipher suite on standard error");
    fingerprint->description("Print the certificate thumbprints a host presents on its management and data ports");

    serve = root.add_subcommand("serve");
    serve->set_help_flag("-h,--help", "Print help");
    add_value(serve, "--host", "HOST", host,
              "ESXi host or vCenter name or address, with an optional management port (default 443)",
              message_of(parse_host_port))
        ->required();
    add_value(serve, "--user", "USER", user, "User name to log in with", {})->required();
    add_value(serve, "--vm-id", "VM_ID", vm_id,
              "Managed object reference of the virtual machine, such as `3` or `vm-42`", {})
        ->required();
    add_value(serve, "--disk", "DISK", disk, "Datastore path of the disk, such as `[datastore1] vm/vm.vmdk`", {})
        ->required();
    thumbprint_option = add_value(serve, "--thumbprint", "THUMBPRINT", thumbprint,
                                  "Pin the management port's certificate: `sha256:` and 64 hex digits",
                                  message_of(parse_thumbprint_option));
    ca_file_option = add_value(
        serve, "--ca-file", "CA_FILE", ca_file,
        "Verify the management port's certificate against this PEM bundle instead of the system roots", {}, {}, true);
    // Giving both options is a CLI11 parse error, which keeps Serve's rule that at most one of
    // them is present.
    thumbprint_option->excludes(ca_file_option);
    add_value(serve, "--depth", "DEPTH", depth, "Host reads kept in flight at once, 1 to 32", message_of(parse_depth),
              {"Host reads kept in flight at once, 1 to 32.\n\n"
               "The limit is per host: lower it when several processes read from the same host.",
               "16"});
    add_value(serve, "--compression", "COMPRESSION", compression, "How the host sends each chunk: skipz, zlib or none",
              message_of(parse_compression),
              {"How the host sends each chunk: skipz, zlib or none.\n\n"
               "skipz leaves out the runs of zeros, zlib deflates every chunk, none sends the bytes as stored.",
               std::string(compression_text(Compression::Skipz))});
    add_value(serve, "--transport", "TRANSPORT", transport, "How the disk session runs after the ticket dialogue",
              message_of(parse_transport),
              {"How the disk session runs after the ticket dialogue.\n\n"
               "`nfcssl` opens a second TLS session on the same connection, `nfc` stays in clear.",
               std::string(transport_text(Transport::Nfcssl))});
    add_flag(serve, "--verbose", verbose, "Write a transcript of the session to standard error");
    serve->description("Export one virtual disk, read-only, as an NBD server on standard input and output");

    help_command = root.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    // Called with no name, this removes the help subcommand's own -h/--help flag.
    help_command->set_help_flag();
    // Several names are collected, but parse looks only at the first.
    help_command->add_option("command", help_names, "The subcommand whose help to print");
  }

  // Formats the help of `app` itself: CLI11's App::help would show that of a selected subcommand instead, which
  // for the root after `help` is the help of `help`.
  std::string render_help(const CLI::App& app, bool long_form) {
    formatter->long_help = long_form;
    // Subcommands are titled like "quenlox serve", and the root by its own name, the program.
    std::string name = app.get_parent() ? program + " " + app.get_name() : app.get_name();
    std::string text = formatter->make_help(&app, name, CLI::AppFormatMode::Normal);
    formatter->long_help = false;
    return text;
  }

  // Converts the collected texts; every value has passed its parser already, defaults included.
  Cli from_parse_result() {
    // Otherwise serve was chosen: parse returns earlier for help, version and every error.
    if (fingerprint->parsed()) {
      Fingerprint result;
      result.host = *parse_host_port(fp_host);
      // The bound 65535 handed to parse_decimal keeps the value within uint16_t.
      result.nfc_port = static_cast<std::uint16_t>(*parse_decimal(fp_nfc_port, 65535));
      result.verbose = fp_verbose;
      return Cli{std::move(result)};
    }
    Serve result;
    result.host = *parse_host_port(host);
    result.user = std::move(user);
    result.vm_id = std::move(vm_id);
    result.disk = std::move(disk);
    // An option not given leaves its optional empty; the exclusion ensures that at most one of the
    // two is set.
    if (thumbprint_option->count() > 0) result.thumbprint = *parse_thumbprint_option(thumbprint);
    if (ca_file_option->count() > 0) result.ca_file = std::move(ca_file);
    result.depth = *parse_depth(depth);
    result.compression = *parse_compression(compression);
    result.transport = *parse_transport(transport);
    result.verbose = verbose;
    return Cli{std::move(result)};
  }
};

CliDefinition::CliDefinition(std::string program) : state_(std::make_unique<State>(std::move(program))) {
  state_->define();
}
CliDefinition::CliDefinition(CliDefinition&&) noexcept = default;
CliDefinition& CliDefinition::operator=(CliDefinition&&) noexcept = default;
CliDefinition::~CliDefinition() = default;

CliDefinition Cli::definition(std::string program) { return CliDefinition(std::move(program)); }

std::expected<Cli, CliError> CliDefinition::parse(std::span<const std::string> args) {
  State& s = *state_;
  // No arguments at all gives the short root help, but as a usage error.
  if (args.empty()) return std::unexpected(CliError{CliError::Kind::Usage, s.render_help(s.root, false)});

  std::vector<std::string> storage = s.with_empty_values(args);
  // The program name becomes argv[0]; argv points into storage, which must outlive the parse call.
  storage.insert(storage.begin(), s.program);
  std::vector<const char*> argv;
  for (const std::string& arg : storage) argv.push_back(arg.c_str());

  // CLI11 lets a flag take a value ("--verbose=true"); this command line does not.
  for (const std::string& arg : args) {
    // Arguments after "--" are values and may contain "--verbose=" as text.
    if (arg == "--") break;
    if (arg.starts_with("--verbose=")) {
      return std::unexpected(CliError{
          CliError::Kind::Usage, fmt::format("unexpected value '{}' for '--verbose' found; no more were expected\n\n{}",
                                             lossy_utf8(arg.substr(10)), more_information)});
    }
  }

  // A bad value outranks whatever else CLI11 has to say, help included.
  std::optional<CliError> outcome;
  try {
    s.root.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // -h shows the short help texts, --help the long ones; the first of them decides.
    bool long_form = false;
    for (const std::string& arg : args) {
      if (arg == "--") break;
      if (arg == "-h" || arg == "--help") {
        long_form = arg == "--help";
        break;
      }
    }
    const CLI::App* shown = &s.root;
    // The help of a subcommand that was reached replaces the root's; serve wins if both report
    // parsed.
    if (s.fingerprint->parsed()) shown = s.fingerprint;
    if (s.serve->parsed()) shown = s.serve;
    outcome = CliError{CliError::Kind::Help, s.render_help(*shown, long_form)};
  } catch (const CLI::CallForVersion& version) {
    // what() carries the version text given to set_version_flag.
    outcome = CliError{CliError::Kind::Version, std::string(version.what()) + "\n"};
  } catch (const CLI::ParseError& error) {
    // A first argument that is not an option and selected no subcommand, such as "foo", is
    // reported as an unknown subcommand.
    if (!args.front().starts_with('-') && s.root.get_subcommands().empty()) {
      outcome = CliError{CliError::Kind::Usage,
                         fmt::format("unrecognized subcommand '{}'\n\n{}", lossy_utf8(args.front()), more_information)};
    } else {
      outcome = CliError{CliError::Kind::Usage, fmt::format("{}\n\n{}", error.what(), more_information)};
    }
  }
  // Value errors are checked even after an exception, since CLI11 may have collected values before
  // stopping.
  if (auto value = s.first_value_error()) return std::unexpected(std::move(*value));
  if (outcome) return std::unexpected(std::move(*outcome));

  if (s.help_command->parsed()) {
    // Plain "help" prints the long root help, as a Help outcome rather than a usage error.
    if (s.help_names.empty()) return std::unexpected(CliError{CliError::Kind::Help, s.render_help(s.root, true)});
    const std::string& name = s.help_names.front();
    if (name == "fingerprint") return std::unexpected(CliError{CliError::Kind::Help, s.render_help(*s.fingerprint, true)});
    if (name == "serve") return std::unexpected(CliError{CliError::Kind::Help, s.render_help(*s.serve, true)});
    // Any other name, including "help" itself, is a usage error.
    return std::unexpected(CliError{CliError::Kind::Usage, fmt::format("unrecognized subcommand '{}'\n\n{}",
                                                                       lossy_utf8(name), more_information)});
  }
  return s.from_parse_result();
}

std::string program_name(std::string_view argv0) {
  std::size_t slash = argv0.rfind('/');
  std::string_view last = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  // Example: "/usr/bin/quenlox" gives "quenlox"; "dir/" leaves an empty component, and that or
  // invalid UTF-8 falls back to "quenlox".
  if (last.empty() || !is_valid_utf8(last)) return "quenlox";
  return std::string(last);
}

}  // namespace quenlox
