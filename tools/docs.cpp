/*
 * Builds the roff manual page and the bash completion script as strings from the command and
 * option tables, so that both follow the tables when a command or option is added. Which options
 * belong to which command is decided by commandTakes in both. Table text passes through the roff
 * escaping on its way into the manual page, while the fixed passages are written with their
 * escapes in place.
 */
#include "tools/docs.h"

#include <cstring>

#include "tools/command_table.h"

#ifndef TS_VERSION
// Stands in when the build sets no version. It has to be a string literal, because manPage joins
// it to its neighbours at compile time.
#define TS_VERSION "0.0.0"
#endif

namespace tsptp {

namespace {

// Text as roff: backslashes and hyphens escaped, no line starting with a control character.
std::string roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        // roff takes a line that starts with a dot or an apostrophe as a request. The zero-width
        // \& in front makes it plain text, so ".tsptp" becomes "\&.tsptp".
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

// "a line\nanother\n" as one paragraph.
std::string paragraph(const std::string& text) {
    std::string out = roff(text);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Exactly one newline ends the paragraph: without it the next macro would not start a line,
    // and more would print as blank space.
    return out + "\n";
}

}  // namespace

std::string manPage() {
    std::string out = ".TH TSPTP 1 \"\" \"tsptp " TS_VERSION "\" \"User Commands\"\n";
    out += ".SH NAME\ntsptp \\- control PTP/IP cameras through the Ts_PTP_IP adaptor\n";
    out += ".SH SYNOPSIS\n.nf\n";
    for (const CommandSpec& c : commandTable()) out += "tsptp " + roff(c.synopsis) + "\n";
    out += ".fi\n";
    out +=
        ".SH DESCRIPTION\n"
        "tsptp loads the adaptor library and runs one command against a camera. CAMERA is\n"
        "ADDRESS[:PORT] of the camera's description server (port 64321 by default).\n"
        "Results go to standard output (as JSON with \\-\\-json), status lines to standard error.\n";
    out += ".SH COMMANDS\n";
    for (const CommandSpec& c : commandTable()) {
        out += ".TP\n.B " + roff(c.name) + "\n" + paragraph(c.summary);
        // Empty details add nothing, not even the line break. The pointer is dereferenced, so a
        // command without details needs "" and not null.
        if (*c.details) out += ".br\n" + paragraph(c.details);
        std::string takes;
        // Common options are left out here, since the OPTIONS section below describes the whole
        // table once.
        for (const OptionSpec& o : optionTable())
            if (std::strcmp(o.group, "common") != 0 && commandTakes(c, o))
                takes += (takes.empty() ? "" : ", ") + std::string(o.name);
        if (!takes.empty()) out += ".br\nOptions: " + roff(takes) + ".\n";
    }
    out += ".SH OPTIONS\n";
    for (const OptionSpec& o : optionTable()) {
        // An option with a null valueName is a plain flag; otherwise the value's name follows in
        // italics, and \fR returns to roman.
        out += ".TP\n.B " + roff(o.name) +
               (o.valueName ? std::string(" \\fI") + roff(o.valueName) + "\\fR" : "") + "\n" +
               paragraph(o.help);
    }
    out +=
        ".SH EXIT STATUS\n"
        "0 success, 1 operation failed, 2 usage, 3 unreachable or nothing found, 4 refused, 5 busy,\n"
        "6 wrong mode or unsupported, 130 interrupted.\n"
        ".SH ENVIRONMENT\n"
        ".TP\n.B TSPTP_SSH_PASSWORD\nThe SSH password; never taken on the command line, never passed to a "
        "hook.\n"
        ".TP\n.B XDG_CONFIG_HOME\nWhere the tsptp folder is (else ~/.config).\n"
        ".SH FILES\n"
        ".TP\n.I $XDG_CONFIG_HOME/tsptp/initiator\\-guid\nThe initiator GUID presented to every camera.\n"
        ".TP\n.I $XDG_CONFIG_HOME/tsptp/known_cameras\n"
        "Accepted SSH host keys: ADDRESS:PORT FINGERPRINT UDN a line; 0600 in a 0700 folder.\n"
        ".TP\n.I DIR/.tsptp\\-NAME\\-SERIAL.downloads\nThe registry of the objects watch and get \\-\\-all "
        "have "
        "downloaded into DIR.\n"
        ".SH SEE ALSO\n.BR tscam (1)\n";
    return out;
}

std::string bashCompletion() {
    std::string commands;
    for (const CommandSpec& c : commandTable())
        commands += (commands.empty() ? "" : " ") + std::string(c.name);
    std::string out =
        "# bash completion of tsptp, made from its command table\n"
        "_tsptp() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]}\n"
        "    if (( COMP_CWORD == 1 )); then\n"
        "        COMPREPLY=( $(compgen -W \"" +
        commands +
        " --help --version\" -- \"$cur\") )\n"
        "        return\n"
        "    fi\n"
        "    local opts\n"
        "    case ${COMP_WORDS[1]} in\n";
    for (const CommandSpec& c : commandTable()) {
        std::string opts;
        // Unlike the manual page, this keeps the common options, as the shell has to offer them
        // after each command that takes them.
        for (const OptionSpec& o : optionTable())
            if (commandTakes(c, o)) opts += (opts.empty() ? "" : " ") + std::string(o.name);
        out += "        " + std::string(c.name) + ") opts=\"" + opts + "\" ;;\n";
    }
    // An unknown command returns with no suggestions. Words that do not start with a hyphen get
    // none either, and "-o default" then lets bash complete file names.
    out +=
        "        *) return ;;\n"
        "    esac\n"
        "    if [[ $cur == -* ]]; then\n"
        "        COMPREPLY=( $(compgen -W \"$opts\" -- \"$cur\") )\n"
        "    fi\n"
        "}\n"
        "complete -o default -F _tsptp tsptp\n";
    return out;
}

}  // namespace tsptp
