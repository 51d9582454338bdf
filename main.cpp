// The service: start-up with the built-in listen address, the request handler
// that maps a Host value to a site's run.sh, and the runner that executes it
// through the shell. It keeps no state between requests and takes no locks.
#include "main.hpp"

#include "http/server.hpp"
#include "platform/error.hpp"
#include "platform/output.hpp"
#include "platform/shell.hpp"
#include "platform/text_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace service {

namespace {

// Every occurrence of `suffix` removed in one pass from the left; pieces
// that meet where one was removed are not searched again, so
// "a:9:9000000" gives "a:9000".
std::string remove_all(std::string_view text, std::string_view suffix) {
    std::string result;
    result.reserve(text.size());
    for (auto found = text.find(suffix); found != text.npos; found = text.find(suffix)) {
        result.append(text.substr(0, found));
        text.remove_prefix(found + suffix.size());
    }
    result.append(text);
    return result;
}

std::string current_directory() {
    std::string directory(256, '\0');
    while (::getcwd(directory.data(), directory.size()) == nullptr) {
        if (errno != ERANGE) throw platform::SystemError("cannot get cwd", errno);
        directory.resize(directory.size() * 2);
    }
    directory.resize(directory.find('\0'));
    return directory;
}

// Any kind of entry counts, a symbolic link that leads nowhere too: the
// final component is not followed.
bool path_exists(std::string const& path) {
    struct stat status;
    return path.find('\0') == path.npos && ::lstat(path.c_str(), &status) == 0;
}

// A site is one directory directly under the working directory.
bool names_a_site(std::string_view site) {
    return site.find('/') == site.npos && site != "..";
}

// The site name and client address come from the request; the page must
// show them as text, never as markup.
void append_html_escaped(std::string& page, std::string_view text) {
    for (char const c : text) {
        switch (c) {
            case '&': page += "&amp;"; break;
            case '<': page += "&lt;"; break;
            case '>': page += "&gt;"; break;
            case '"': page += "&quot;"; break;
            case '\'': page += "&#39;"; break;
            default: page += c;
        }
    }
}

// The answer for a Host that names no site, the service's cheapest and most
// frequent request: put together in one allocation unless escapes make it
// grow.
std::string not_configured_page(std::string_view client, std::string_view site) {
    constexpr std::string_view opening = "<html> Hello ";
    constexpr std::string_view middle = " The host: ";
    constexpr std::string_view closing = " is not configured.</html>";
    std::string page;
    page.reserve(opening.size() + client.size() + middle.size() + site.size() + closing.size());
    page += opening;
    append_html_escaped(page, client);
    page += middle;
    append_html_escaped(page, site);
    page += closing;
    return page;
}

// The whole text between single quotes; each single quote inside closes the
// quoting, adds an escaped quote and reopens it. Every shell of the Bourne
// family reads the result back as exactly `text`.
void append_shell_quoted(std::string& command, std::string_view text) {
    command += '\'';
    for (char const c : text) {
        if (c == '\'')
            command += "'\\''";
        else
            command += c;
    }
    command += '\'';
}

}  // namespace

void main(std::vector<std::string> args) {
    platform::writeLine(platform::listToText(args));
    args = {};
    platform::writeLine(platform::listToText(args));
    std::vector<std::string> newargs;
    newargs.push_back("./main");
    newargs.push_back("--listen");
    newargs.push_back("http://localhost" + std::string(host_port));
    args = newargs;
    platform::writeLine(platform::listToText(args));

    http::RequestServer server{};
    server.configureFromCommandLine(args);
    http::serve(server, handler);
}

void handler(http::Cgi& cgi) {
    try {
        std::string const host = remove_all(cgi.host, host_port);
        std::string const& path = cgi.pathInfo;
        if (path == "/favicon.ico") return;

        platform::writeLine("Trying to access: ", host, path);
        std::string const script_path = current_directory() + "/" + host + "/run.sh";
        platform::writeLine("script_path: ", script_path);

        if (names_a_site(host) && path_exists(script_path)) {
            platform::writeLine("script_path exists: Trying to access: ", host);
            platform::writeLine("Running script: \r\n", script_path);
            bool const result = run_script(script_path);
            cgi.write(result ? "<html> successfully ran script.</html>"
                             : "<html> Failed to run script.</html>");
            platform::writeLine("done with script");
        } else {
            platform::writeLine("site path doesn't exist.");
            cgi.write(not_configured_page(cgi.remoteAddress, host));
        }
    } catch (std::runtime_error const& error) {
        platform::writeLine("ʕノ•ᴥ•ʔノ ︵ ┻━┻ Exception thrown:  ", platform::exceptionText(error));
        // Once part of the answer is out, a status can no longer be given;
        // the server closes the connection instead.
        if (!cgi.canOutputHeaders()) throw;
        cgi.setResponseStatus("500 Internal Server Error");
        cgi.write("ʕノ•ᴥ•ʔノ ︵ ┻━┻ 500 Internal Server Error.", true, true);
    }
}

std::string script_command_for(std::string const& script_path) {
    // /bin/sh reads the command line, and bash reads its command string as
    // shell text once more: quoted once for chmod, twice for bash.
    constexpr std::string_view chmod = "chmod +x ";
    constexpr std::string_view then_bash = " && bash -c ";
    std::string quoted_once;
    quoted_once.reserve(script_path.size() + 2);
    append_shell_quoted(quoted_once, script_path);
    // Sized for a path without single quotes, the usual case, so that the
    // command takes one allocation: quoting again turns the two quotes of
    // the first quoting into four characters each, and adds two.
    std::size_t const quoted_twice = quoted_once.size() + 8;
    std::string command;
    command.reserve(chmod.size() + quoted_once.size() + then_bash.size() + quoted_twice);
    command += chmod;
    command += quoted_once;
    command += then_bash;
    append_shell_quoted(command, quoted_once);
    return command;
}

bool run_script(std::string const& script_path) {
    try {
        std::string const script_command = script_command_for(script_path);
        platform::writeLine("calling::: ", script_command);
        platform::ShellResult const cont = platform::executeShell(script_command);
        if (cont.status != 0) {
            platform::writeLine("failed to run script command");
            return false;
        }
        platform::writeLine("script output ", cont.output);
        return true;
    } catch (std::runtime_error const&) {
        return false;
    }
}

// The page fragments. Nothing else in the service calls them; each call reads
// the file afresh, relative to the working directory at that moment.
std::string fileToString(std::string const& path) {
    platform::TextFile file(path, "r");
    std::string contents = "";
    while (!file.eof()) contents += file.readLine();
    file.close();
    return contents;
}

std::string get_header() { return fileToString("public/header.html"); }

std::string get_footer() { return fileToString("public/footer.html"); }

}  // namespace service
