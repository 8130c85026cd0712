// Writes explore's manual page or a shell completion to stdout, from its command line: a build step,
// not installed. Usage: explore_manual man VERSION | bash | zsh
#include "command_line.hpp"
#include "manual.hpp"

#include <cstdio>
#include <iostream>
#include <string_view>

int main(int argc, char** argv)
{
    const std::string_view what = argc >= 2 ? argv[1] : "";
    if (!(what == "man" && argc == 3) && !((what == "bash" || what == "zsh") && argc == 2)) {
        std::fputs("usage: explore_manual man VERSION | bash | zsh\n", stderr);
        return 2;
    }
    explore::describe_command_line([&](const CLI::App& app, const explore::completion_of& values) {
        if (what == "man")
            explore::write_manual(std::cout, app, argv[2]);
        else if (what == "bash")
            explore::write_bash_completion(std::cout, app, values);
        else
            explore::write_zsh_completion(std::cout, app, values);
    });
    std::cout.flush();
    return std::cout ? 0 : 1;
}
