#include "manual.hpp"

#include <cctype>
#include <sstream>
#include <vector>

namespace explore {
namespace {

std::vector<const CLI::App*> subcommands_of(const CLI::App& app)
{
    return app.get_subcommands([](const CLI::App*) { return true; });
}

std::vector<const CLI::Option*> positionals_of(const CLI::App& app)
{
    return app.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

std::vector<const CLI::Option*> flags_of(const CLI::App& app)
{
    return app.get_options([](const CLI::Option* o) { return o->nonpositional(); });
}

// The paragraphs of a footer: its blank-line-separated parts.
std::vector<std::string> paragraphs(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t blank = text.find("\n\n", from);
        parts.push_back(text.substr(from, blank - from));
        if (blank == std::string::npos) break;
        from = blank + 2;
    }
    return parts;
}

bool is_exit_statuses(const std::string& paragraph) { return paragraph.starts_with("Exit status:"); }

// --- the manual --------------------------------------------------------------------------------------

// Text for a roff line: backslashes and dashes as roff's escapes, and a period or quote that starts the
// line kept from reading as a request.
std::string roff(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
    return out;
}

// The option's names in bold and its value's name in italics: "\fB\-\-plot\fR \fIFILE\fR".
std::string option_heading(const CLI::Option& option)
{
    std::string names;
    for (const std::string& s : option.get_snames()) names += (names.empty() ? "" : ", ") + ("\\fB\\-" + s + "\\fR");
    for (const std::string& l : option.get_lnames())
        names += (names.empty() ? "" : ", ") + ("\\fB\\-\\-" + roff(l) + "\\fR");
    if (option.get_items_expected_max() > 0 && !option.get_option_text().empty())
        names += " \\fI" + roff(option.get_option_text()) + "\\fR";
    return names;
}

std::string positional_heading(const CLI::Option& option)
{
    return "\\fI" + roff(option.get_name()) + "\\fR" + (option.get_expected_max() > 1 ? " ..." : "");
}

// "explore trace [OPTIONS] FILE", positionals not required in brackets.
std::string synopsis(const CLI::App& sub, const std::string& program)
{
    std::string line = "\\fB" + program + " " + sub.get_name() + "\\fR [\\fIOPTIONS\\fR]";
    for (const CLI::Option* p : positionals_of(sub)) {
        const std::string name = positional_heading(*p);
        line += " " + (p->get_required() ? name : "[" + name + "]");
    }
    return line;
}

void write_footer(std::ostream& out, const std::string& footer)
{
    for (const std::string& paragraph : paragraphs(footer)) {
        if (is_exit_statuses(paragraph)) continue;  // said once, in EXIT STATUS
        std::istringstream lines(paragraph);
        std::string line;
        std::getline(lines, line);
        out << ".PP\n" << roff(line) << "\n";
        // Indented lines after the first (an example) are kept as written.
        bool literal = false;
        while (std::getline(lines, line)) {
            if (!literal) out << ".RS\n.nf\n";
            literal = true;
            out << roff(line.substr(line.find_first_not_of(' '))) << "\n";
        }
        if (literal) out << ".fi\n.RE\n";
    }
}

void write_options(std::ostream& out, const CLI::App& app)
{
    for (const CLI::Option* p : positionals_of(app))
        out << ".TP\n" << positional_heading(*p) << "\n" << roff(p->get_description()) << "\n";
    for (const CLI::Option* o : flags_of(app))
        out << ".TP\n" << option_heading(*o) << "\n" << roff(o->get_description()) << "\n";
}

}  // namespace

void write_manual(std::ostream& out, const CLI::App& app, const std::string& version)
{
    const std::string& program = app.get_name();
    std::string upper = program;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The name line: the description up to its colon, as a phrase.
    std::string summary = app.get_description().substr(0, app.get_description().find(':'));
    if (!summary.empty()) summary[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(summary[0])));
    out << ".TH " << upper << " 1 \"\" \"" << roff(program + " " + version) << "\" \"User Commands\"\n"
        << ".SH NAME\n"
        << roff(program) << " \\- " << roff(summary) << "\n"
        << ".SH SYNOPSIS\n"
        << "\\fB" << roff(program) << "\\fR [\\fISUBCOMMAND\\fR] [\\fIOPTIONS\\fR]\n";
    for (const CLI::App* sub : subcommands_of(app)) out << ".br\n" << synopsis(*sub, roff(program)) << "\n";
    out << ".SH DESCRIPTION\n" << roff(app.get_description()) << "\n";
    write_footer(out, app.get_footer());
    out << ".SH OPTIONS\n";
    write_options(out, app);
    out << ".SH SUBCOMMANDS\n";
    for (const CLI::App* sub : subcommands_of(app)) {
        out << ".SS \"" << roff(program + " " + sub->get_name()) << "\"\n" << roff(sub->get_description()) << "\n";
        write_options(out, *sub);
        write_footer(out, sub->get_footer());
    }
    out << ".SH EXIT STATUS\n";
    for (const std::string& paragraph : paragraphs(app.get_footer()))
        if (is_exit_statuses(paragraph)) out << roff(paragraph) << "\n";
    out << ".SH SEE ALSO\n.BR lab1 (1)\n";
}

}  // namespace explore
