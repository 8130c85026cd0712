// lab1: how many terms of 1 - 1/2 + 1/3 - ... until the partial sum is within epsilon of ln2, summed in
// binary32 and in binary64, stopping at the first hit and after five hits in a row.
#include "series.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

void compute_float_x()
{
    write_report(std::cout, "float x, result n: ", first_hit(0.0f, ln2, epsilon).value().n);
}

void compute_float_x_precisely()
{
    write_report(std::cout, "float x, more precise result n: ", reported_count(run_end(0.0f, ln2, epsilon).value().n));
}

void compute_double_x()
{
    write_report(std::cout, "double x, result n: ", first_hit(0.0, ln2, epsilon).value().n);
}

void compute_double_x_precisely()
{
    write_report(std::cout, "double x, more precise result n: ", reported_count(run_end(0.0, ln2, epsilon).value().n));
}

int main()
{
    use_default_fp_environment();
    for (auto* probe : {compute_float_x, compute_float_x_precisely, compute_double_x, compute_double_x_precisely}) {
        probe();
        // A report line that did not get out (a full disk, a closed stdout) must not end in status 0.
        if (!std::cout) {
            const int cause = errno;
            std::cerr << "lab1: cannot write results: " << (cause != 0 ? std::strerror(cause) : "write error") << '\n';
            return 1;
        }
    }
    return 0;
}
