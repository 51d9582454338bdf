// The service's routines, declared for the process entry and for tests.
#pragma once

#include "http/cgi.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace service {

// The port suffix: the listen address ends with it, and it is removed from
// the Host value to name a site.
thread_local constexpr std::string_view host_port = ":9000";

// Prints the command line, then serves the built-in listen address; the
// command line changes nothing else. Returns only by raising.
void main(std::vector<std::string> args);

// Answers one request: runs the named site's run.sh and says whether it
// succeeded, or greets the client when the site has no script.
void handler(http::Cgi& cgi);

// Makes the script executable and runs it through the shell; true when it
// exited with status 0. Every ordinary failure is the outcome false.
bool run_script(std::string const& script_path);

// The command line that run_script hands to /bin/sh for a script path.
std::string script_command_for(std::string const& script_path);

// The whole content of the file at `path`, every byte as stored. Raises
// platform::FileError "Cannot open file `PATH' in mode `r' (system text)",
// the system's text alone when a read fails (e.g. "Is a directory"), or
// "Could not close file `PATH' (system text)".
std::string fileToString(std::string const& path);

// fileToString of "public/header.html" and "public/footer.html".
std::string get_header();
std::string get_footer();

}  // namespace service
