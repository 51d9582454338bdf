// The process entry: hands the argument vector to the service, reports an
// error that leaves it on standard error, and flushes the log at the end.
// No argument is reserved for options of the entry itself.
#include "main.hpp"
#include "platform/error.hpp"
#include "platform/output.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int status = 0;
    try {
        service::main(std::vector<std::string>(argv, argv + argc));
    } catch (std::exception const& error) {
        std::string const text = platform::exceptionText(error) + '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        status = 1;
    }
    status = platform::flushStandardOutput(status);
    // Worker threads may still be running; ending here spares them the
    // destruction of objects they use.
    ::_exit(status);
}
