#include "html_report.hpp"

#include "distance_plot.hpp"
#include "errors.hpp"
#include "number_text.hpp"
#include "plot_axes.hpp"
#include "process.hpp"
#include "report.hpp"
#include "stochastic_runs.hpp"
#include "why_text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace explore {

std::string html_escaped(std::string_view text)
{
    std::string html;
    html.reserve(text.size());
    for (const char c : text) switch (c) {
        case '&':
            html += "&amp;";
            break;
        case '<':
            html += "&lt;";
            break;
        case '>':
            html += "&gt;";
            break;
        case '"':
            html += "&quot;";
            break;
        case '\'':
            html += "&#39;";
            break;
        default:
            html += c;
        }
    return html;
}

std::string inline_svg(const std::string& svg, const std::string& prefix)
{
    if (!is_complete_picture("svg", svg)) throw write_error("gnuplot did not produce a whole svg picture");
    const auto start = svg.find("<svg");
    std::string body = svg.substr(start, svg.rfind("</svg>") + 6 - start);
    // Every way an SVG names an element of its own, and with it what it would fetch from elsewhere.
    for (const std::string_view refused : {"<script", "<foreignObject", "<image", "@import"})
        if (body.find(refused) != std::string::npos)
            throw write_error("gnuplot's svg picture holds " + std::string(refused) +
                              ": not for a page that stands alone");
    std::string out;
    out.reserve(body.size() + body.size() / 8);
    for (std::size_t i = 0; i < body.size();) {
        bool matched = false;
        for (const std::string_view lead : {"id='", "id=\"", "href='", "href=\"", "url("}) {
            if (body.compare(i, lead.size(), lead) != 0 ||
                (i > 0 && std::isalnum(static_cast<unsigned char>(body[i - 1]))))
                continue;
            const std::size_t after = i + lead.size();
            const bool reference = lead[0] != 'i';
            if (reference && (after >= body.size() || body[after] != '#'))
                throw write_error("gnuplot's svg picture refers to something outside it: " +
                                  body.substr(i, std::min<std::size_t>(60, body.size() - i)));
            out += lead;
            if (reference) out += '#';
            out += prefix;
            i = after + (reference ? 1 : 0);
            matched = true;
            break;
        }
        if (!matched) out += body[i++];
    }
    return out;
}

namespace {

// What `write` writes to a stream, as a string: the very bytes the subcommands print on stdout.
template <class Write>
std::string captured(Write write)
{
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&data, &size);
    if (stream == nullptr) throw write_error(std::string("cannot make the report: ") + std::strerror(errno));
    const auto free_data = [&] { std::free(data); };
    try {
        write(stream);
    } catch (...) {
        std::fclose(stream);
        free_data();
        throw;
    }
    const bool failed = std::fclose(stream) != 0;
    std::string text(data, size);
    free_data();
    if (failed) throw write_error("cannot make the report: out of memory");
    return text;
}

// CSV of the explorer's own (no cell holds a comma or a quote) as an HTML table, the first line its head.
std::string csv_table(const std::string& id, const std::string& csv)
{
    std::string html = "<div class=\"scroll\"><table id=\"" + id + "\">\n";
    bool head = true;
    for (std::size_t line = 0; line < csv.size();) {
        std::size_t end = csv.find('\n', line);
        if (end == std::string::npos) end = csv.size();
        const char* cell = head ? "th" : "td";
        html += head ? "<thead><tr>" : "<tr>";
        for (std::size_t field = line;;) {
            std::size_t comma = csv.find(',', field);
            if (comma == std::string::npos || comma > end) comma = end;
            html += std::string("<") + cell + ">" + html_escaped(std::string_view(csv).substr(field, comma - field)) +
                    "</" + cell + ">";
            if (comma == end) break;
            field = comma + 1;
        }
        html += head ? "</tr></thead>\n<tbody>\n" : "</tr>\n";
        head = false;
        line = end + 1;
    }
    return html + "</tbody></table></div>\n";
}

// A picture drawn by gnuplot from `script`, inline, its ids prefixed by `name`.
std::string picture(const std::string& gnuplot, const std::string& name, const std::string& script)
{
    return "<figure>" + inline_svg(run_gnuplot(gnuplot, script), name + "-") + "</figure>\n";
}

// A part of the page: its heading, then the words beside the picture, then its tables.
std::string section(const std::string& id, const std::string& title, const std::string& words,
                    const std::string& picture, const std::string& tables)
{
    return "<section id=\"" + id + "\">\n<h2>" + html_escaped(title) +
           "</h2>\n<div class=\"pair\">\n<div class=\"words\">" + words + "</div>\n" + picture + "</div>\n" + tables +
           "</section>\n";
}

}  // namespace

std::vector<significance_point> thinned(const std::vector<significance_point>& window)
{
    if (window.empty()) return {};
    const auto [lo, hi] =
        std::minmax_element(window.begin(), window.end(), [](const auto& a, const auto& b) { return a.n < b.n; });
    const double span = std::max(1, hi->n - lo->n);
    // By strategy (its first point's index: the window is in order of strategy) and column: the
    // indices of the fewest and the most bits.
    std::map<std::pair<std::size_t, int>, std::pair<std::size_t, std::size_t>> kept;
    std::size_t strategy = 0;
    for (std::size_t i = 0; i < window.size(); ++i) {
        const auto& p = window[i];
        if (p.strategy.name != window[strategy].strategy.name) strategy = i;
        const double bits = p.bits.value_or(0);
        const int column = static_cast<int>((p.n - lo->n) / span * (plot_columns - 1));
        const auto [at, added] = kept.try_emplace({strategy, column}, i, i);
        if (added) continue;
        if (bits < window[at->second.first].bits.value_or(0)) at->second.first = i;
        if (bits > window[at->second.second].bits.value_or(0)) at->second.second = i;
    }
    std::vector<bool> keep(window.size(), false);
    for (const auto& [key, ends] : kept) keep[ends.first] = keep[ends.second] = true;
    std::vector<significance_point> points;
    for (std::size_t i = 0; i < window.size(); ++i)
        if (keep[i]) points.push_back(window[i]);
    return points;
}

namespace {

// A long table, shown on a click on its `title`.
std::string folded(const std::string& title, const std::string& table)
{
    return "<details><summary>" + html_escaped(title) + "</summary>\n" + table + "</details>\n";
}

std::string paragraph(const std::string& text) { return "<p>" + html_escaped(text) + "</p>\n"; }

// A sweep's part, named as its subcommand: the words, the picture, the long table folded.
std::string sweep_section(const std::string& gnuplot, const std::string& subcommand, const std::string& title,
                          const std::string& words, const std::string& script, const std::string& csv)
{
    return section(
        subcommand, title, paragraph(words), picture(gnuplot, subcommand, script),
        folded("The table, as explore " + subcommand + " --format csv prints it", csv_table(subcommand + "-csv", csv)));
}

// What the sweeps' pictures show.
constexpr const char* tolerances_words =
    "Both counts of every strategy at each tolerance, in one walk of each, on log-log axes; the exact sums' counts "
    "are the reference line. Where a rounded strategy leaves that line, rounding, not truncation, decides its count.";
constexpr const char* precision_words =
    "Both counts in emulated formats of p significant bits rounding to nearest, with the exact counts as the "
    "reference line and binary32's and binary64's precisions marked. Too few bits and the sum stands still before "
    "it reaches the tolerance: the table says where.";

constexpr const char* style = R"(
body { font-family: sans-serif; margin: 1.5em 2em; color: #222; max-width: 1800px; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; }
h2 { font-size: 1.2em; border-bottom: 1px solid #bbb; padding-bottom: 0.2em; margin-top: 2em; }
.settings { color: #555; margin-top: 0; }
.pair { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 1.3fr); gap: 1.5em; align-items: start; }
.words p { margin: 0 0 0.8em 0; line-height: 1.4; }
figure { margin: 0; }
figure svg { width: 100%; height: auto; display: block; border: 1px solid #ddd; }
pre { font-size: 12px; line-height: 1.35; margin: 0; }
#why .pair { grid-template-columns: max-content minmax(0, 1fr); }
#why .words p { max-width: 46em; }
#why figure { position: sticky; top: 1em; }
.scroll { overflow-x: auto; margin-top: 1em; }
table { border-collapse: collapse; font-size: 13px; margin-bottom: 1em; }
th, td { border: 1px solid #ccc; padding: 2px 8px; text-align: right; white-space: nowrap; }
th { background: #f0f0f0; }
td:first-child, th:first-child { text-align: left; }
)";

}  // namespace

std::string html_report(const report_request& r, const std::string& gnuplot, progress_line& progress)
{
    const settings& s = r.run;
    progress.set_what("report: summary");
    const auto rows = summarize(s, progress.callback());
    distance_plot distances(s, plotted_walks(rows));
    trace(
        s, plotted_strategies, [&](const trace_row& row) { distances.add(row); }, trace_detail::distances);
    const auto why = explain(s);

    progress.set_what("report: tolerances");
    const auto swept = sweep(s, r.tolerances, r.threads, progress.callback());
    progress.set_what("report: precisions");
    const auto precisions =
        precision_sweep(s, r.precisions, {rounding::nearest}, {accumulation::plain}, r.threads, progress.callback());

    progress.set_what("report: stochastic runs");
    stochastic_request runs;
    runs.run = s;
    runs.seed = r.seed;
    runs.runs = r.stochastic_runs;
    runs.threads = r.threads;
    runs.window = true;
    const auto stochastic = run_stochastic(runs, progress.callback());
    const auto stochastic_rows = summarize_runs(stochastic.runs);
    progress.clear();

    const std::string settings_text = "target " + shortest(s.target) + ", tolerance " + shortest(s.tolerance) +
                                      ", run of " + std::to_string(s.run_length) + ", at most " +
                                      std::to_string(s.max_terms) + " terms";
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>explore report</title>\n<style>" +
                       std::string(style) + "</style>\n</head>\n<body>\n<h1>Where the counts of lab1 come from</h1>\n";
    html += "<p class=\"settings\" id=\"settings\">" + html_escaped(settings_text) + "</p>\n";

    html += section(
        "summary", "Summary",
        paragraph("Both counts of every strategy: the first n whose sum is within the tolerance of the target, and "
                  "the end of the first run of hits the stricter rule needs (reported as lab1 reports it). "
                  "The first hit's distance splits into the truncation |S_n - target| of the exact sum and the "
                  "rounding |x_n - S_n| of the computed one.") +
            paragraph("As explore summary --format csv prints it."),
        "", csv_table("summary-csv", captured([&](std::FILE* out) { write_csv(out, rows); })));

    html += section("why", "Why these numbers",
                    paragraph("The picture: the distance |x_n - target| of the float and double sums and of the exact "
                              "sums S_n against n; a sum below the tolerance's line is a hit. The words read it: "
                              "where each parity of sums crosses the line, and what rounding did there.") +
                        "<pre id=\"why-text\">" +
                        html_escaped(captured([&](std::FILE* out) { write_why_text(out, why); })) + "</pre>\n",
                    picture(gnuplot, "distances", distances.script("svg")),
                    folded("The figures, as explore why --format csv prints them",
                           csv_table("why-csv", captured([&](std::FILE* out) { write_why_csv(out, why); }))));

    html += sweep_section(gnuplot, "tolerances", "Counts against the tolerance", tolerances_words,
                          sweep_plot_script(s, swept, "svg"),
                          captured([&](std::FILE* out) { write_sweep_csv(out, swept); }));
    html += sweep_section(gnuplot, "precision", "Counts against the precision", precision_words,
                          precision_plot_script(s, precisions, "svg"),
                          captured([&](std::FILE* out) { write_precision_csv(out, precisions); }));

    html += section(
        "stochastic", "Stochastic rounding",
        paragraph(std::to_string(r.stochastic_runs) + " runs with stochastic rounding from seed " +
                  std::to_string(r.seed) +
                  ". The histograms: each strategy's first hits over the runs, its round-to-nearest count marked; "
                  "a count far from the runs' bulk is an accident of rounding to nearest. Below them: the "
                  "significant bits of x_n the runs' spread leaves, against n.") +
            paragraph("As explore stochastic --format csv and its --bits-csv print them."),
        picture(gnuplot, "stochastic", stochastic_plot_script(s, stochastic_rows, thinned(stochastic.window), "svg")),
        csv_table("stochastic-csv",
                  captured([&](std::FILE* out) { write_stochastic_csv(out, r.seed, stochastic_rows); })) +
            csv_table("significance-csv",
                      captured([&](std::FILE* out) { write_significance_csv(out, stochastic.table); })));

    return html + "</body>\n</html>\n";
}

}  // namespace explore
