// The report's rules for what goes into its HTML: text escaped, gnuplot's SVG made to stand inside the
// page with nothing fetched from elsewhere, the significant bits thinned to what a picture can show.
#include "distance_plot.hpp"
#include "errors.hpp"
#include "html_report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using namespace explore;

TEST(HtmlEscaped, EveryMarkupCharacterBecomesAReference)
{
    struct row {
        const char* text;
        const char* html;
        const char* reason;
    };
    const row rows[] = {
        {"", "", "nothing stays nothing"},
        {"|x_n - S_n| = 5e-06", "|x_n - S_n| = 5e-06", "the figures' own characters pass as they are"},
        {"a < b > c", "a &lt; b &gt; c", "a tag's brackets"},
        {"&lt;", "&amp;lt;", "an ampersand first, so a reference in the text stays text"},
        {"\"quoted\" 'too'", "&quot;quoted&quot; &#39;too&#39;", "both quotes, for attribute values"},
        {"<&\"'>", "&lt;&amp;&quot;&#39;&gt;", "one after another"},
        {"\xc2\xb1 \n", "\xc2\xb1 \n", "UTF-8 and newlines untouched"},
    };
    for (const auto& r : rows) EXPECT_EQ(html_escaped(r.text), r.html) << r.reason;
}

// As gnuplot writes it: a declaration, markers defined once and used by reference; and attributes whose
// names only end in "id" or "href", which are neither.
constexpr const char* gnuplot_svg = "<?xml version=\"1.0\" encoding=\"utf-8\"  standalone=\"no\"?>\n"
                                    "<svg viewBox=\"0 0 10 10\" xmlns=\"http://www.w3.org/2000/svg\"\n"
                                    " xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n"
                                    "<g id=\"gnuplot_canvas\"><defs><path id='gpPt1' d='M0,0'/></defs>\n"
                                    "<use xlink:href='#gpPt1' x='1'/><rect fill=\"url(#textbox)\" stroke-width=\"1\"/>"
                                    "<text uuid='u1' xhref=\"x\">1</text>"
                                    "</g>\n</svg>\n";

TEST(InlineSvg, PrologueDroppedAndIdsOfThePicturePrefixed)
{
    EXPECT_EQ(inline_svg(gnuplot_svg, "p-"),
              "<svg viewBox=\"0 0 10 10\" xmlns=\"http://www.w3.org/2000/svg\"\n"
              " xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n"
              "<g id=\"p-gnuplot_canvas\"><defs><path id='p-gpPt1' d='M0,0'/></defs>\n"
              "<use xlink:href='#p-gpPt1' x='1'/><rect fill=\"url(#p-textbox)\" stroke-width=\"1\"/>"
              "<text uuid='u1' xhref=\"x\">1</text></g>\n</svg>");
}

TEST(InlineSvg, RefusesWhatWouldNotStandAlone)
{
    struct row {
        std::string svg;
        const char* reason;  // cppcheck-suppress unusedStructMember
    };
    const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
    const row rows[] = {
        {"<?xml version=\"1.0\"?>\n<svg viewBox=\"0 0 1 1\">", "cut off before its end"},
        {"<html></html>", "no picture at all"},
        {head + "<script>alert(1)</script></svg>", "a script (gnuplot's mouse option)"},
        {head + "<image href=\"#a\"/></svg>", "an image element"},
        {head + "<use xlink:href='other.svg#gpPt1'/></svg>", "a marker from another file"},
        {head + "<rect fill=\"url(http://example.org/p)\"/></svg>", "a paint from the network"},
        {head + "<style>@import 'x.css';</style></svg>", "a style sheet from elsewhere"},
    };
    for (const auto& r : rows) EXPECT_THROW(inline_svg(r.svg, "p-"), write_error) << r.reason;
}

// Two strategies over 5000 terms, bits drawn from a fixed seed: each pixel column of each strategy keeps
// exactly its fewest and its most bits (found here by a plain scan), so the picture's spread of s is
// the whole window's, its low dips as well as its peaks.
TEST(ThinnedBits, EachColumnKeepsItsFewestAndItsMostBits)
{
    constexpr int first = 100, last = 5099;
    std::mt19937 random(20);
    std::uniform_real_distribution<double> bits(0.0, 53.0);
    std::vector<significance_point> window;
    for (const char* name : {"float", "double"})
        for (int n = first; n <= last; ++n) {
            significance_point p;
            p.strategy.name = name;
            p.n = n;
            p.bits = bits(random);
            window.push_back(p);
        }
    // (strategy, column) -> indices of the fewest and the most bits.
    std::map<std::pair<std::string, long>, std::pair<std::size_t, std::size_t>> ends;
    for (std::size_t i = 0; i < window.size(); ++i) {
        const long column = static_cast<long>(window[i].n - first) * (plot_columns - 1) / (last - first);
        const auto [at, added] = ends.try_emplace({window[i].strategy.name, column}, i, i);
        if (*window[i].bits < *window[at->second.first].bits) at->second.first = i;
        if (*window[i].bits > *window[at->second.second].bits) at->second.second = i;
    }
    std::set<std::size_t> expected;
    for (const auto& [key, e] : ends) expected.insert({e.first, e.second});
    ASSERT_EQ(ends.size(), 2u * plot_columns);
    const auto kept = thinned(window);
    ASSERT_EQ(kept.size(), expected.size());
    std::size_t k = 0;
    for (const std::size_t i : expected) {
        EXPECT_EQ(kept[k].strategy.name, window[i].strategy.name) << k;
        EXPECT_EQ(kept[k].n, window[i].n) << k;
        EXPECT_EQ(kept[k].bits, window[i].bits) << k;
        ++k;
    }
}

}  // namespace
