// Runs the real program over the command-line grammar: words in, exact
// standard output, standard error and exit status out.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/process_runner.hpp"

namespace {

using Words = std::vector<std::string>;

// Expected on standard output with status 0 when help is asked for, but on standard error with
// status 2 when no words or a lone "--" are given. The comparison is exact, so the blanks after
// "init", "pty" and "headless" count. app-server and wrap must stay out of the list even though
// the program accepts them.
const std::string kRootHelp =
    "Agent trellan broker and worker runtime\n"
    "\n"
    "Usage: agent-trellan-broker <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  init      \n"
    "  pty       \n"
    "  headless  \n"
    "  mcp-args  Compute MCP injection args and side-effect config file paths for a CLI without spawning it. "
    "Outputs JSON to stdout\n"
    "  swarm     Run ad-hoc swarm execution via the trellan broker\n"
    "  dump-pty  Capture the current visible PTY screen of a running worker and print it. Talks to the "
    "broker over its listen API\n"
    "  help      Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// Source lines that end without \n are one line of output: adjacent literals are joined as they
// stand, so a missing blank at a seam would join two words. The row with "-h" followed by
// "--bogus" expects this text too, which means help ends the parse before the unknown option is
// seen.
const std::string kInitHelp =
    "Usage: agent-trellan-broker init [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --name <NAME>            [default: ]\n"
    "      --channels <CHANNELS>    [default: general]\n"
    "      --api-port <API_PORT>    Optional HTTP API port for dashboard proxy (0 = disabled) [default: 0]\n"
    "      --api-bind <API_BIND>    Bind address for the HTTP API (default: 127.0.0.1). Use 0.0.0.0 to "
    "accept connections from outside the host (e.g. in remote sandboxes where a client connects via a "
    "preview URL) [default: 127.0.0.1]\n"
    "      --persist                Enable persistence: write state, pending-deliveries, lock, and PID files "
    "to `.orlimbe/trellan/` in the working directory. MCP configuration is given to spawned agents at "
    "launch time (on their command line, or in Gemini CLI's user settings, which hold no key or token); only "
    "Cursor's agent and opencode, which read it from the working directory alone, get `.cursor/mcp.json` or "
    "`opencode.json` written there. When omitted (the default), runtime files "
    "are written to a deterministic temp directory and cleaned up opportunistically; identity registration "
    "is non-strict to avoid stale-name collisions across short-lived sessions\n"
    "      --state-dir <STATE_DIR>  Override the directory used for broker state files (connection.json, "
    "locks, state, pending-deliveries). Defaults to `.orlimbe/trellan/` in the working directory when "
    "`--persist` is set, or a temp directory otherwise\n"
    "  -h, --help                   Print help\n";

// Unlike the init help, this one puts each description on its own line below the option. An option
// without a description still gets that line, which is why ten blanks stand alone under
// --agent-name. "pty claude -h" prints it as well, so a CLI given first does not take the flag for
// itself.
const std::string kPtyHelp =
    "Usage: agent-trellan-broker pty [OPTIONS] <CLI> [-- <ARGS>...]\n"
    "\n"
    "Arguments:\n"
    "  <CLI>      \n"
    "  [ARGS]...  \n"
    "\n"
    "Options:\n"
    "      --agent-name <AGENT_NAME>\n"
    "          \n"
    "      --progress\n"
    "          Emit delivery_active events when output matches progress patterns\n"
    "      --idle-threshold-secs <IDLE_THRESHOLD_SECS>\n"
    "          Silence duration in seconds before emitting agent_idle (0 = disabled) [default: 30]\n"
    "  -h, --help\n"
    "          Print help\n";

// The accepted providers are part of the text and are matched in exact letter case: "Claude" is
// refused with a tip naming 'claude', while "gemini" is refused without a tip.
const std::string kHeadlessHelp =
    "Usage: agent-trellan-broker headless [OPTIONS] <PROVIDER> [-- <ARGS>...]\n"
    "\n"
    "Arguments:\n"
    "  <PROVIDER>  [possible values: claude, opencode]\n"
    "  [ARGS]...   \n"
    "\n"
    "Options:\n"
    "      --agent-name <AGENT_NAME>  \n"
    "  -h, --help                     Print help\n";

// Hidden from the program's command list but still printed by "help app-server" and "app-server
// --help". Options without a description keep the two blanks that separate the columns, and an
// editor that strips line ends cannot harm them because they stand before the \n.
const std::string kAppServerHelp =
    "Internal: headless worker shim for app-server-backed harnesses\n"
    "\n"
    "Usage: agent-trellan-broker app-server [OPTIONS] --protocol <PROTOCOL> --endpoint <ENDPOINT> "
    "--session-id <SESSION_ID>\n"
    "\n"
    "Options:\n"
    "      --protocol <PROTOCOL>      \n"
    "      --endpoint <ENDPOINT>      \n"
    "      --session-id <SESSION_ID>  \n"
    "      --host-pid <HOST_PID>      \n"
    "      --release <RELEASE>        [default: detach]\n"
    "      --agent-name <AGENT_NAME>  \n"
    "  -h, --help                     Print help\n";

// The description comes before the usage and repeats the wording of the command list, so a change
// to that sentence has to be made in kRootHelp too. The quotes around the sample array are escaped
// for C++ only and appear plainly in the output.
const std::string kMcpArgsHelp =
    "Compute MCP injection args and side-effect config file paths for a CLI without spawning it. Outputs "
    "JSON to stdout\n"
    "\n"
    "Usage: agent-trellan-broker mcp-args [OPTIONS] --cli <CLI> --agent-name <AGENT_NAME>\n"
    "\n"
    "Options:\n"
    "      --cli <CLI>\n"
    "          CLI name or command to compute MCP args for\n"
    "      --agent-name <AGENT_NAME>\n"
    "          Vossmere agent name to inject into the MCP configuration\n"
    "      --api-key <API_KEY>\n"
    "          Vossmere API key. Falls back to TRELLAN_API_KEY when omitted\n"
    "      --base-url <BASE_URL>\n"
    "          Vossmere base URL. Falls back to TRELLAN_BASE_URL when omitted\n"
    "      --agent-token <AGENT_TOKEN>\n"
    "          Pre-registered agent token to pass to the child MCP server\n"
    "      --register\n"
    "          Register a fresh Vossmere agent token and inject it into the child MCP server\n"
    "      --workspaces-json <WORKSPACES_JSON>\n"
    "          Multi-workspace context JSON to pass to the child MCP server\n"
    "      --default-workspace <DEFAULT_WORKSPACE>\n"
    "          Default workspace ID/name to pass to the child MCP server\n"
    "      --cwd <CWD>\n"
    "          Working directory used by CLIs that need local MCP config files\n"
    "      --existing-args <EXISTING_ARGS>\n"
    "          Existing CLI args as a JSON string array, e.g. '[\"--foo\",\"--bar\"]'\n"
    "  -h, --help\n"
    "          Print help\n";

// --broker-name and --channels are not listed here, yet the row with --teams 0 passes both and
// gets past the parser. Adding them to this text would therefore be a change of the visible help,
// not a correction of it.
const std::string kSwarmHelp =
    "Run ad-hoc swarm execution via the trellan broker\n"
    "\n"
    "Usage: agent-trellan-broker swarm [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --pattern <PATTERN>  Swarm pattern (e.g. competitive, pipeline, fan-out) [default: fan-out]\n"
    "      --task <TASK>        Task description for the swarm\n"
    "      --teams <TEAMS>      Number of teams/stages to run [default: 2]\n"
    "      --timeout <TIMEOUT>  Overall timeout for synchronous execution (seconds or suffixed: 30s, 5m, 1h) "
    "[default: 300s]\n"
    "      --list               List available swarm patterns and exit\n"
    "      --cli <CLI>          CLI used when spawning team workers [default: codex]\n"
    "  -h, --help               Print help\n";

// The default and the possible values of --format follow its description on the same line. The
// values are compared by exact case: "ANSI" is refused, and without a tip, unlike the provider of
// headless.
const std::string kDumpPtyHelp =
    "Capture the current visible PTY screen of a running worker and print it. Talks to the broker over its "
    "listen API\n"
    "\n"
    "Usage: agent-trellan-broker dump-pty [OPTIONS] <NAME>\n"
    "\n"
    "Arguments:\n"
    "  <NAME>  Worker name to snapshot\n"
    "\n"
    "Options:\n"
    "      --format <FORMAT>          Snapshot format. `plain` is one-line-per-row UTF-8; `ansi` is the "
    "reproduction byte stream (control characters + SGR + cursor commands) suitable for piping into a "
    "terminal [default: plain] [possible values: plain, ansi]\n"
    "      --broker-url <BROKER_URL>  Override the broker base URL. Falls back to TRELLAN_BROKER_URL, then "
    "to reading `.orlimbe/trellan/connection.json` in the current directory\n"
    "      --api-key <API_KEY>        Override the broker API key. Falls back to TRELLAN_BROKER_API_KEY, "
    "then to reading `.orlimbe/trellan/connection.json` in the current directory\n"
    "      --state-dir <STATE_DIR>    Override the directory containing `.orlimbe/trellan/connection.json` "
    "when auto-discovering the broker\n"
    "  -h, --help                     Print help\n";

// The three escaped bytes are one dash in UTF-8; a hex escape reads on over any hex digits behind
// it, so the literal is closed right after. The help flag counts only up to the first trailing
// argument: "wrap codex --help" prints this text, but in "exec --help" after the CLI the flag
// belongs to the wrapped program and the mode runs.
const std::string kWrapHelp =
    "Internal: wraps a CLI in a PTY with interactive passthrough. Used by the SDK \xE2\x80\x94"
    " not for direct user invocation. Usage: agent-trellan-broker wrap codex -- --full-auto\n"
    "\n"
    "Usage: agent-trellan-broker wrap <CLI> [ARGS]...\n"
    "\n"
    "Arguments:\n"
    "  <CLI>      The CLI to wrap (e.g. \"codex\", \"claude\")\n"
    "  [ARGS]...  Additional arguments passed to the wrapped CLI\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// Printed for "help help" alone; a bare "help" gives the program's own text. "help" also walks
// down the words it is given, so "help init extra" looks for 'extra' below init and reports it
// with the usage of init.
const std::string kHelpHelp =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: agent-trellan-broker help [COMMAND]...\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]...  Print help for the subcommand(s)\n";

// Has to change together with the program's version. "-V init" prints it and ignores the
// subcommand, whereas "init -V" is a usage error, as the flag exists at program level only.
const std::string kVersion = "agent-trellan-broker 8.1.1\n";
// Starts with the newline that ends the usage line and the blank line after it, so the text in
// front must not end in a newline itself.
const std::string kHint = "\n\nFor more information, try '--help'.\n";

// A usage error: message, optional tips, the usage line, the closing hint.
std::string usage_error(const std::string& message, const std::string& usage, const Words& tips = {}) {
  // For 'ini' the parts add up to: "error: unrecognized subcommand 'ini'", a blank line, "  tip: a
  // similar subcommand exists: 'init'", a blank line, the usage line, and the hint. The lower-case
  // "error:" marks the parser's own messages; mode_error below starts with a capital letter.
  std::string out = "error: " + message;
  // Without tips this newline must be left out, or two blank lines would separate the message from
  // the usage.
  if (!tips.empty()) {
    out += "\n";
    // Each tip brings its own leading newline, so several tips stand on consecutive lines below a
    // single blank one.
    for (const auto& t : tips) out += "\n  tip: " + t;
  }
  return out + "\n\nUsage: " + usage + kHint;
}

// A value that is missing or fails its check: the same form, with the full
// usage of the command concerned.
std::string value_error(const std::string& usage, const std::string& message, const Words& tips = {}) {
  // The parameters come in the other order here, usage before message. Both are strings, so the
  // compiler does not notice when a row mixes them up; only the comparison does.
  return usage_error(message, usage, tips);
}

// Form of a failure that comes after the parse has succeeded: no usage, no hint, and status 1 in
// the rows that use it. Causes are not added here; a caller writes the "Caused by:" part into the
// message.
std::string mode_error(const std::string& message) {
  return "Error: " + message + "\n";
}

// One run of the program and all it must leave behind. Rows are filled by position, and out and
// err have the same type, so swapping them compiles. An empty string is a real expectation:
// nothing may be written to that stream.
struct Row {
  // The arguments only; run() adds the program. An empty list is a valid case and must print the
  // help as an error.
  Words words;
  std::string out;
  std::string err;
  // In the table, 0 stands for help, version and workers that end for lack of input, 1 for
  // failures past the parser, and 2 for everything the parser refuses.
  int status;
};

// Also the usage shown for "help foo", since the unknown name is looked up at program level.
// "--version=1" is the exception and names the flag in its usage line.
const std::string kRoot = "agent-trellan-broker <COMMAND>";
// Stands in most init errors, but not where one known flag is concerned: "--persist=true" and the
// tip for "--version" both show "init --persist" instead. The form of a value matters as well:
// "--api-port=-1" reaches the range check, whereas "--api-port -1" takes -1 for an unknown
// argument.
const std::string kInit = "agent-trellan-broker init [OPTIONS]";
// The usage depends on what was given. An unknown long option after the CLI, "--model", drops
// [OPTIONS], while the short "-x" keeps it. If the CLI is missing but words follow "--", the
// brackets around the last part go, because those arguments are now present.
const std::string kPty = "agent-trellan-broker pty [OPTIONS] <CLI> [-- <ARGS>...]";
// Used once a name is present or a value is wrong. When the name is missing, the usage lists the
// options already given instead of [OPTIONS], as in "dump-pty --format <FORMAT> <NAME>", and so
// those rows spell it out.
const std::string kDumpPty = "agent-trellan-broker dump-pty [OPTIONS] <NAME>";
// Serves the refused providers. A missing provider gives the shorter line without [OPTIONS],
// written out in its row.
const std::string kHeadless = "agent-trellan-broker headless [OPTIONS] <PROVIDER> [-- <ARGS>...]";
// Needed for a bad value when all required options are there: 4294967296 for --host-pid is one
// above the largest accepted number.
const std::string kAppServer =
    "agent-trellan-broker app-server [OPTIONS] --protocol <PROTOCOL> --endpoint <ENDPOINT> "
    "--session-id <SESSION_ID>";
// Appears with an empty --cwd, which the parser refuses. An empty --cli is different: it passes
// the parser and is refused by the mode with status 1, and the same row shows that --cwd may hold
// a byte that is not UTF-8, while --name of init may not.
const std::string kMcpArgs = "agent-trellan-broker mcp-args [OPTIONS] --cli <CLI> --agent-name <AGENT_NAME>";
// --teams is read as an unsigned number, so -1 fails on its first character as an invalid digit,
// and 18446744073709551616, which is 2 to the power of 64, is too large. Zero parses and is
// refused by the mode afterwards.
const std::string kSwarm = "agent-trellan-broker swarm [OPTIONS]";
// Shown when required options are missing. It names all three even if --protocol was given; only
// the list inside the message shrinks to what is still absent.
const std::string kAppServerRequired =
    "agent-trellan-broker app-server --protocol <PROTOCOL> --endpoint <ENDPOINT> --session-id <SESSION_ID>";

// The one frame a headless or app-server worker writes when its input is empty, ending with status
// 0. It is compared as text, not as JSON, so the order of the keys and the closing newline matter.
const char* const kWorkerExitedLine =
    "{\"v\":2,\"type\":\"worker_exited\",\"request_id\":null,\"payload\":{\"code\":null,\"signal\":null}}\n";

// The whole grammar as data, grouped by subcommand. Some rows combine several faults to fix which
// one is reported: with "--teams 0 --timeout whenever" the team count is named and not the
// timeout. When a row is added, take the usage text from the program's real behaviour for that
// exact combination, as it varies with the arguments given.
const std::vector<Row>& rows() {
  // Built on the first call, when the help texts and usage strings above already exist, and kept
  // until the program ends. The number rows sit on the edges: port 65535 is the last accepted, so
  // 65536 is out of range, while twenty nines do not even fit the type that is parsed and get the
  // "too large" message.
  static const std::vector<Row> table = {
      // Program level.
      {{}, "", kRootHelp, 2},
      {{"--"}, "", kRootHelp, 2},
      {{"--help"}, kRootHelp, "", 0},
      {{"-h"}, kRootHelp, "", 0},
      {{"help"}, kRootHelp, "", 0},
      {{"--version"}, kVersion, "", 0},
      {{"-V"}, kVersion, "", 0},
      {{"-V", "init"}, kVersion, "", 0},
      {{"-h", "init"}, kRootHelp, "", 0},
      {{"foo"}, "", usage_error("unrecognized subcommand 'foo'", kRoot), 2},
      {{"ini"},
       "",
       usage_error("unrecognized subcommand 'ini'", kRoot, {"a similar subcommand exists: 'init'"}),
       2},
      {{"Init"},
       "",
       usage_error("unrecognized subcommand 'Init'", kRoot, {"a similar subcommand exists: 'init'"}),
       2},
      {{"--", "init"},
       "",
       usage_error("unexpected argument '--' found", kRoot,
                   {"subcommand 'init' exists; to use it, remove the '--' before it"}),
       2},
      {{"--bogus"}, "", usage_error("unexpected argument '--bogus' found", kRoot), 2},
      {{"-x"}, "", usage_error("unexpected argument '-x' found", kRoot), 2},
      {{"--version=1"},
       "",
       usage_error("unexpected value '1' for '--version' found; no more were expected",
                   "agent-trellan-broker --version <COMMAND>"),
       2},

      // The help subcommand and the help of every subcommand, hidden ones included.
      {{"help", "init"}, kInitHelp, "", 0},
      {{"help", "app-server"}, kAppServerHelp, "", 0},
      {{"help", "wrap"}, kWrapHelp, "", 0},
      {{"help", "help"}, kHelpHelp, "", 0},
      {{"help", "foo"}, "", usage_error("unrecognized subcommand 'foo'", kRoot), 2},
      {{"help", "init", "extra"}, "", usage_error("unrecognized subcommand 'extra'", kInit), 2},
      {{"init", "--help"}, kInitHelp, "", 0},
      {{"init", "-h", "--bogus"}, kInitHelp, "", 0},
      {{"pty", "--help"}, kPtyHelp, "", 0},
      {{"pty", "claude", "-h"}, kPtyHelp, "", 0},
      {{"headless", "--help"}, kHeadlessHelp, "", 0},
      {{"app-server", "--help"}, kAppServerHelp, "", 0},
      {{"mcp-args", "--help"}, kMcpArgsHelp, "", 0},
      {{"swarm", "--help"}, kSwarmHelp, "", 0},
      {{"dump-pty", "--help"}, kDumpPtyHelp, "", 0},
      {{"wrap", "--help"}, kWrapHelp, "", 0},
      {{"wrap", "codex", "--help"}, kWrapHelp, "", 0},
      {{"wrap", "codex", "-h"}, kWrapHelp, "", 0},

      // init.
      {{"init", "--version"},
       "",
       usage_error("unexpected argument '--version' found", "agent-trellan-broker init --persist",
                   {"a similar argument exists: '--persist'"}),
       2},
      {{"init", "-V"}, "", usage_error("unexpected argument '-V' found", kInit), 2},
      {{"init", "extra"}, "", usage_error("unexpected argument 'extra' found", kInit), 2},
      {{"init", "--", "extra"}, "", usage_error("unexpected argument 'extra' found", kInit), 2},
      {{"init", "--api-port", "65536"},
       "",
       value_error(kInit, "invalid value '65536' for '--api-port <API_PORT>': 65536 is not in 0..=65535"),
       2},
      {{"init", "--api-port=-1"},
       "",
       value_error(kInit, "invalid value '-1' for '--api-port <API_PORT>': -1 is not in 0..=65535"),
       2},
      {{"init", "--api-port", "-1"}, "", usage_error("unexpected argument '-1' found", kInit), 2},
      {{"init", "--api-port", "80a"},
       "",
       value_error(kInit, "invalid value '80a' for '--api-port <API_PORT>': invalid digit found in string"),
       2},
      {{"init", "--api-port="},
       "",
       value_error(kInit,
                   "invalid value '' for '--api-port <API_PORT>': cannot parse integer from empty string"),
       2},
      {{"init", "--api-port", "99999999999999999999"},
       "",
       value_error(kInit,
                   "invalid value '99999999999999999999' for '--api-port <API_PORT>': number too large to "
                   "fit in target type"),
       2},
      {{"init", "--api-port=-99999999999999999999"},
       "",
       value_error(
           kInit,
           "invalid value '-99999999999999999999' for '--api-port <API_PORT>': number too small to fit in "
           "target type"),
       2},
      {{"init", "--persist", "--persist"},
       "",
       usage_error("the argument '--persist' cannot be used multiple times", kInit),
       2},
      {{"init", "--name", "a", "--name=b"},
       "",
       usage_error("the argument '--name <NAME>' cannot be used multiple times", kInit),
       2},
      {{"init", "--persist=true"},
       "",
       usage_error("unexpected value 'true' for '--persist' found; no more were expected",
                   "agent-trellan-broker init --persist"),
       2},
      {{"init", "--name"},
       "",
       value_error(kInit, "a value is required for '--name <NAME>' but none was supplied"),
       2},
      {{"init", "--name", "--persist"},
       "",
       value_error(kInit, "a value is required for '--name <NAME>' but none was supplied"),
       2},
      {{"init", "--name", "\xff"},
       "",
       usage_error("invalid UTF-8 was detected in one or more arguments", kInit),
       2},

      // pty.
      {{"pty", "claude", "--model", "x"},
       "",
       usage_error("unexpected argument '--model' found", "agent-trellan-broker pty <CLI> [-- <ARGS>...]",
                   {"to pass '--model' as a value, use '-- --model'"}),
       2},
      {{"pty", "claude", "-x"},
       "",
       usage_error("unexpected argument '-x' found", kPty, {"to pass '-x' as a value, use '-- -x'"}),
       2},
      {{"pty", "claude", "x"}, "", usage_error("unexpected argument 'x' found", kPty), 2},
      {{"pty"},
       "",
       usage_error("the following required arguments were not provided:\n  <CLI>",
                   "agent-trellan-broker pty <CLI> [-- <ARGS>...]"),
       2},
      {{"pty", "--", "claude", "x"},
       "",
       usage_error("the following required arguments were not provided:\n  <CLI>",
                   "agent-trellan-broker pty <CLI> -- <ARGS>..."),
       2},
      {{"pty", "--agent-name", "a"},
       "",
       usage_error("the following required arguments were not provided:\n  <CLI>",
                   "agent-trellan-broker pty --agent-name <AGENT_NAME> <CLI> [-- <ARGS>...]"),
       2},
      {{"pty", "c", "--agent-name", "a", "--agent-name", "b"},
       "",
       usage_error("the argument '--agent-name <AGENT_NAME>' cannot be used multiple times", kPty),
       2},
      {{"pty", "c", "--idle-threshold-secs=-5"},
       "",
       value_error(
           kPty,
           "invalid value '-5' for '--idle-threshold-secs <IDLE_THRESHOLD_SECS>': invalid digit found in "
           "string"),
       2},
      {{"pty", "c", "--idle-threshold-secs", "18446744073709551616"},
       "",
       value_error(
           kPty,
           "invalid value '18446744073709551616' for '--idle-threshold-secs <IDLE_THRESHOLD_SECS>': number "
           "too large to fit in target type"),
       2},
      {{"pty", "claude", "--agent-name"},
       "",
       value_error(kPty, "a value is required for '--agent-name <AGENT_NAME>' but none was supplied"),
       2},
      {{"pty", "claude", "--", "--model", "x", "--help"},
       // The broker hears why in a frame; the rest goes to the worker's log.
       R"({"v":2,"type":"worker_error","request_id":null,"payload":{"code":"spawn_failed","message":)"
       R"("failed to spawn claude: failed to spawn wrapped command: program not found: claude","retryable":false}})"
       "\n",
       "Error: failed to spawn wrapped command\n\nCaused by:\n    program not found: claude\n",
       1},
      {{"pty", "c", "--idle-threshold-secs", "0", "--progress"},
       // The broker hears why in a frame; the rest goes to the worker's log.
       R"({"v":2,"type":"worker_error","request_id":null,"payload":{"code":"spawn_failed","message":)"
       R"("failed to spawn c: failed to spawn wrapped command: program not found: c","retryable":false}})"
       "\n",
       "Error: failed to spawn wrapped command\n\nCaused by:\n    program not found: c\n",
       1},

      // headless.
      {{"headless", "Claude"},
       "",
       value_error(kHeadless,
                   "invalid value 'Claude' for '<PROVIDER>'\n  [possible values: claude, opencode]",
                   {"a similar value exists: 'claude'"}),
       2},
      {{"headless", "gemini"},
       "",
       value_error(kHeadless,
                   "invalid value 'gemini' for '<PROVIDER>'\n  [possible values: claude, opencode]"),
       2},
      {{"headless"},
       "",
       usage_error("the following required arguments were not provided:\n  <PROVIDER>",
                   "agent-trellan-broker headless <PROVIDER> [-- <ARGS>...]"),
       2},
      // With no input, a worker reports only its end.
      {{"headless", "opencode"}, kWorkerExitedLine, "", 0},
      {{"headless", "claude", "--agent-name", "w", "--", "-p", "hi"}, kWorkerExitedLine, "", 0},

      // app-server (hidden, accepted).
      {{"app-server"},
       "",
       usage_error(
           "the following required arguments were not provided:\n  --protocol <PROTOCOL>\n  --endpoint "
           "<ENDPOINT>\n  --session-id <SESSION_ID>",
           kAppServerRequired),
       2},
      {{"app-server", "--protocol", "p"},
       "",
       usage_error(
           "the following required arguments were not provided:\n  --endpoint <ENDPOINT>\n  --session-id "
           "<SESSION_ID>",
           kAppServerRequired),
       2},
      {{"app-server", "--protocol", "p", "--endpoint", "e", "--session-id", "s", "--host-pid", "4294967296"},
       "",
       value_error(
           kAppServer,
           "invalid value '4294967296' for '--host-pid <HOST_PID>': 4294967296 is not in 0..=4294967295"),
       2},
      {{"app-server", "--protocol", "p", "--endpoint", "e", "--session-id", "s"}, kWorkerExitedLine, "", 0},

      // mcp-args.
      {{"mcp-args"},
       "",
       usage_error(
           "the following required arguments were not provided:\n  --cli <CLI>\n  --agent-name <AGENT_NAME>",
           "agent-trellan-broker mcp-args --cli <CLI> --agent-name <AGENT_NAME>"),
       2},
      {{"mcp-args", "--cli", "x"},
       "",
       usage_error("the following required arguments were not provided:\n  --agent-name <AGENT_NAME>",
                   "agent-trellan-broker mcp-args --cli <CLI> --agent-name <AGENT_NAME>"),
       2},
      {{"mcp-args", "--cli", "x", "--agent-name", "a", "--cwd", ""},
       "",
       value_error(kMcpArgs, "a value is required for '--cwd <CWD>' but none was supplied"),
       2},
      {{"mcp-args", "--cli", "", "--agent-name", "a", "--register", "--agent-token", "t", "--cwd", "\xff"},
       "",
       mode_error("--cli must not be empty"),
       1},

      // swarm.
      {{"swarm", "--teams", "2.5"},
       "",
       value_error(kSwarm, "invalid value '2.5' for '--teams <TEAMS>': invalid digit found in string"),
       2},
      {{"swarm", "--teams=-1"},
       "",
       value_error(kSwarm, "invalid value '-1' for '--teams <TEAMS>': invalid digit found in string"),
       2},
      {{"swarm", "--teams="},
       "",
       value_error(kSwarm, "invalid value '' for '--teams <TEAMS>': cannot parse integer from empty string"),
       2},
      {{"swarm", "--teams", "18446744073709551616"},
       "",
       value_error(
           kSwarm,
           "invalid value '18446744073709551616' for '--teams <TEAMS>': number too large to fit in target "
           "type"),
       2},
      {{"swarm", "--list", "--list"},
       "",
       usage_error("the argument '--list' cannot be used multiple times", kSwarm),
       2},
      {{"swarm", "--teams", "0", "--timeout", "whenever", "--broker-name", "n", "--channels", "a,b"},
       "",
       mode_error("--teams must be at least 1"),
       1},

      // dump-pty.
      {{"dump-pty"},
       "",
       usage_error("the following required arguments were not provided:\n  <NAME>",
                   "agent-trellan-broker dump-pty <NAME>"),
       2},
      {{"dump-pty", "--format", "ansi"},
       "",
       usage_error("the following required arguments were not provided:\n  <NAME>",
                   "agent-trellan-broker dump-pty --format <FORMAT> <NAME>"),
       2},
      {{"dump-pty", "w", "--format", "ANSI"},
       "",
       value_error(kDumpPty,
                   "invalid value 'ANSI' for '--format <FORMAT>'\n  [possible values: plain, ansi]"),
       2},
      {{"dump-pty", "--format", "ANSI", "x"},
       "",
       value_error(kDumpPty,
                   "invalid value 'ANSI' for '--format <FORMAT>'\n  [possible values: plain, ansi]"),
       2},
      {{"dump-pty", "w", "--format="},
       "",
       value_error(kDumpPty,
                   "a value is required for '--format <FORMAT>' but none was supplied\n  [possible values: "
                   "plain, ansi]"),
       2},
      {{"dump-pty", "w", "--format"},
       "",
       value_error(kDumpPty,
                   "a value is required for '--format <FORMAT>' but none was supplied\n  [possible values: "
                   "plain, ansi]"),
       2},
      {{"dump-pty", "w", "--state-dir="},
       "",
       value_error(kDumpPty, "a value is required for '--state-dir <STATE_DIR>' but none was supplied"),
       2},
      {{"dump-pty", "a", "b"}, "", usage_error("unexpected argument 'b' found", kDumpPty), 2},
      {{"dump-pty", "\xff"},
       "",
       usage_error("invalid UTF-8 was detected in one or more arguments", kDumpPty),
       2},
      {{"dump-pty", "w", "--broker-url=", "--api-key", ""},
       "",
       // The empty URL reaches the request step; the cause is the HTTP client's.
       mode_error("failed reaching broker at /api/spawned/w/snapshot?format=plain\n\nCaused by:\n    URL using "
                  "bad/illegal format or missing URL"),
       1},

      // wrap (hidden, accepted).
      {{"wrap"},
       "",
       usage_error("the following required arguments were not provided:\n  <CLI>",
                   "agent-trellan-broker wrap <CLI> [ARGS]..."),
       2},
      {{"wrap", "--full-auto"},
       "",
       usage_error("unexpected argument '--full-auto' found", "agent-trellan-broker wrap <CLI> [ARGS]...",
                   {"to pass '--full-auto' as a value, use '-- --full-auto'"}),
       2},
      // Trailing arguments reach the mode; an unparsable CLI ends it before any connection.
      {{"wrap", "codex '", "--full-auto", "-m", "x"},
       "",
       mode_error(
           "invalid CLI command 'codex ''\n\nCaused by:\n    invalid CLI command syntax (check quoting)"),
       1},
      {{"wrap", "codex '", "exec", "--help"},
       "",
       mode_error(
           "invalid CLI command 'codex ''\n\nCaused by:\n    invalid CLI command syntax (check quoting)"),
       1},

      // A broker whose runtime folder cannot be made ends before it binds or connects.
      {{"init", "--state-dir", "/dev/null/x"},
       "",
       "Error: failed to create runtime dir /dev/null/x\n\nCaused by:\n    Not a directory (os error 20)\n",
       1},
  };
  // The reference stays valid after the return because the table is static; nothing is copied per
  // call.
  return table;
}

// Names the failing row in the test output. Brackets keep word limits visible: {"wrap", "codex '",
// "-m"} becomes [wrap][codex '][-m], an empty word shows as [], and a run without words gives an
// empty string.
std::string show(const Words& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]";
  return out;
}

// The test framework makes a new object for each test, so each test has a folder of its own.
// Within the table test all rows share that folder, and a row must not depend on files another one
// may leave there.
class CliTable : public testing::Test {
 protected:
  void SetUp() override { data_dir_ = atb_test::make_temp_dir("atb-cli"); }
  // Removes whatever the runs created, nested folders included; a folder that is already gone is
  // no error for remove_all.
  void TearDown() override { std::filesystem::remove_all(data_dir_); }

  // Runs the broker program once with the given words inside the test's folder. Logging is off
  // unless a test asks otherwise, because a log line on standard error would break the exact
  // comparison.
  atb_test::RunResult run(const Words& words, bool logging_off = true) {
    atb_test::RunOptions options;
    options.args = words;
    // Points at the test's folder, so that files meant for this place end up where the log test
    // looks for them.
    options.env["LOCALAPPDATA"] = data_dir_;
    options.env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "1";
    // The optional type is spelled out because "off" and nullopt have no common type for the
    // conditional. With logging_off false the variable gets no value, which leaves the program its
    // default logging.
    options.env["AGENT_TRELLAN_BROKER_LOG"] = logging_off ? std::optional<std::string>("off") : std::nullopt;
    // Paths relative to the working directory, such as `.orlimbe/trellan/`, then resolve inside
    // the test's folder. A connection file in the folder the tests were started from cannot change
    // a result.
    options.cwd = data_dir_;
    return atb_test::run_program(ATB_BINARY, options);
  }

  std::string data_dir_;
};

TEST_F(CliTable, EveryRowGivesItsExactOutputAndStatus) {
  // Each row is a process of its own. The comparisons do not stop the loop, so one test run
  // reports all rows that differ.
  for (const Row& row : rows()) {
    auto result = run(row.words);
    // A run that was cut off has no complete output or status to compare, so this one ends the
    // test.
    ASSERT_FALSE(result.timed_out) << show(row.words);
    EXPECT_EQ(result.out, row.out) << show(row.words);
    // Checked for successful rows as well: help, version and idle workers must leave standard
    // error empty.
    EXPECT_EQ(result.err, row.err) << show(row.words);
    EXPECT_EQ(result.exit_code, row.status) << show(row.words);
  }
}

// Help, version and usage errors end the run before logging is set up.
TEST_F(CliTable, ParserEndingsCreateNoLogFiles) {
  // The two successes end with status 0 and the two usage errors with 2. The type is written on
  // each element because a braced list in a range-for needs elements of one type, and a plain {}
  // has none.
  for (const Words& words : {Words{"--help"}, Words{"--version"}, Words{"init", "--bogus"}, Words{}}) {
    auto result = run(words, /*logging_off=*/false);
    // Status 1 is how a mode fails, so seeing it would mean that the run got past the parser and
    // the case no longer tests what it should.
    EXPECT_NE(result.exit_code, 1) << show(words);
  }
  // Looked at after all the runs. The folder was made new for this test, so anything found in it
  // was written by one of them.
  EXPECT_TRUE(std::filesystem::is_empty(data_dir_));
}

// A write to a closed pipe fails with an error instead of killing the process.
TEST_F(CliTable, ClosedStdoutDoesNotKillTheProcess) {
  // Set up by hand because the program started here is the shell, which then starts the broker;
  // run() always starts the broker itself.
  atb_test::RunOptions options;
  // The word after the script becomes $0, which is how the shell gets the path without quoting it
  // into the script. "true" ends at once and closes the reading end; the one-second sleep lets
  // that happen before the help is written. The status goes to standard error because standard
  // output is the closed pipe.
  options.args = {"-c", "{ sleep 1; \"$0\" --help; echo \"status=$?\" >&2; } | true", ATB_BINARY};
  auto result = atb_test::run_program("/bin/bash", options);
  // A pipeline ends with the status of its last command, here "true", so this shows only that the
  // shell ran normally. The broker's own status is checked next.
  EXPECT_EQ(result.exit_code, 0);
  // A process killed by the broken-pipe signal would be reported by the shell as 141, that is 128
  // plus signal number 13. Zero means that the program outlived the failed write and still ended
  // as a help run.
  EXPECT_NE(result.err.find("status=0"), std::string::npos) << result.err;
}

}  // namespace
