// window_bench (Windows): the native loader window against the simulated
// interface, driven through its button and its own timers, as a user sees
// it: how long after the click a silent interface's "no answer" shows, and
// how long a whole flash at 500000 baud takes to its "completed". Each case
// runs a few times; the median is reported.
#include "texts.h"
#include "window_win32.h"
#include "ravik_sim.h"
#include "exit_codes.h"
#include "options.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace ravik::loader;
using namespace ravik::tools;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Runs = 3;
constexpr double No_answer_target_s = 1.8;
constexpr auto Give_up = std::chrono::seconds(60);

struct Case {
    const char* name;
    const char* fault; // RAVIK_SIM_FAULT
    const char* expected;
};

constexpr Case Cases[] = {
    {"silent interface: click to \"no answer\"", "silent", Texts::No_answer},
    {"whole image, 500000 baud: click to \"completed\"", "", Texts::Completed},
};

// Seconds from the click to the window's message; negative when another
// message came, or none within the guard time.
double Run(const Case& c, const std::wstring& file)
{
    _putenv_s("RAVIK_SIM_DEVICES", "1");
    _putenv_s("RAVIK_SIM_BAUD", "500000");
    _putenv_s("RAVIK_SIM_FAULT", c.fault);
    ravik_sim_reset();
    std::vector<std::wstring> messages;
    Clock::time_point shown {};
    Win32_dialogs dialogs;
    dialogs.message = [&](HWND, const std::wstring& text) {
        if (messages.empty()) shown = Clock::now();
        messages.push_back(text);
    };
    dialogs.open_file = [&](HWND, std::wstring& path) {
        path = file;
        return true;
    };
    HWND window = Create_loader_window(GetModuleHandleW(nullptr), dialogs);
    if (!window) return -1;
    const auto clicked = Clock::now();
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(Load_button, BN_CLICKED),
        reinterpret_cast<LPARAM>(GetDlgItem(window, Load_button)));
    while (messages.empty() && Clock::now() - clicked < Give_up) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    DestroyWindow(window);
    if (messages.size() != 1 || messages[0] != Wide(c.expected)) return -1;
    return std::chrono::duration<double>(shown - clicked).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr Option Option_table[] = {{"help", 'h', nullptr, "this text"}};
    const std::string usage = "usage: window_bench HEX-FILE\n\n" + Options_usage(Option_table);
    Parsed_options parsed;
    if (int rc = Parse_program_options("window_bench", usage, argc, argv, Option_table, parsed); rc >= 0)
        return rc;
    if (parsed.operands.size() != 1) {
        std::fprintf(stderr, "window_bench: one HEX file is needed\n%s", usage.c_str());
        return Exit_usage;
    }
    const std::wstring file = Wide(parsed.operands[0]);
    std::printf(
        "The loader window (Win32), the simulated interface at 500000 baud, median of %d runs\n\n", Runs);
    std::printf("%-50s %9s  %s\n", "case", "median", "runs");
    std::vector<double> medians;
    bool all_ended = true;
    for (const Case& c : Cases) {
        std::vector<double> runs;
        std::string listed;
        for (int i = 0; i < Runs; ++i) {
            const double s = Run(c, file);
            all_ended = all_ended && s >= 0;
            runs.push_back(s);
            char text[32];
            std::snprintf(text, sizeof text, "%s%.3f", i ? " " : "", s);
            listed += text;
        }
        medians.push_back(Median(runs));
        std::printf("%-50s %8.3fs  %s\n", c.name, medians.back(), listed.c_str());
    }
    std::printf("\n\"no answer\" %.2f s after the click (target <= %.1f s)\n", medians[0], No_answer_target_s);
    if (!all_ended) {
        std::fprintf(stderr, "window_bench: a case did not end as it should (its time shows as negative)\n");
        return 1;
    }
    return 0;
}
