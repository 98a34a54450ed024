// The whole program with the library's settings (pm_settings.h) chosen on its
// command line, so that the benchmarks can time each speed mechanism on and
// off with the same binary:
//
//   toxwd_switched [field=value ...] -- [toxwd's arguments]
//
// Switches take on or off, `cpu` a level name (none, sse2, ssse3, avx2,
// avx512), sizes and counts a decimal number. A field this build does not
// know, a bad value or a level the processor lacks is one line on standard
// error and exit status 2, so that a benchmark can tell a row it cannot run.
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/entry.h"
#include "imagelib/system/pm_fd.h"
#include "imagelib/system/pm_settings.h"

namespace {

constexpr const char* name = "toxwd_switched";

// Each parser sets one field from its value; false when the value is not one.
using setter = bool (*)(pm_settings&, std::string_view);

template <auto Field>
bool on_off(pm_settings& settings, std::string_view value) {
    if (value != "on" && value != "off") return false;
    settings.*Field = value == "on";
    return true;
}

template <auto Field>
bool number(pm_settings& settings, std::string_view value) {
    auto& field = settings.*Field;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, field);
    return !value.empty() && error == std::errc{} && stop == end;
}

template <auto Field>
bool level(pm_settings& settings, std::string_view value) {
    for (auto l :
         {pm_cpu_level::none, pm_cpu_level::sse2, pm_cpu_level::ssse3, pm_cpu_level::avx2, pm_cpu_level::avx512}) {
        if (value == pm_cpu_level_name(l) && l <= pm_cpu_available()) {
            settings.*Field = l;
            return true;
        }
    }
    return false;
}

// One line a field.
struct field {
    const char* name;
    setter set;
    const char* values;
};
constexpr field fields[] = {
    {"cpu", level<&pm_settings::cpu>, "a level up to what this processor runs"},
    {"plain_blocks", on_off<&pm_settings::plain_blocks>, "on or off"},
    {"max_threads", number<&pm_settings::max_threads>, "a number"},
    {"min_bytes_each", number<&pm_settings::min_bytes_each>, "a number"},
    {"guard_pages", on_off<&pm_settings::guard_pages>, "on or off"},
    {"thread_placement", on_off<&pm_settings::thread_placement>, "on or off"},
    {"read_ahead", on_off<&pm_settings::read_ahead>, "on or off"},
    {"histogram_halves", on_off<&pm_settings::histogram_halves>, "on or off"},
    {"diffusion_bands", on_off<&pm_settings::diffusion_bands>, "on or off"},
    {"positions_affordable", number<&pm_settings::positions_affordable>, "a number of bytes"},
    {"huge_pages", on_off<&pm_settings::huge_pages>, "on or off"},
    {"arena", on_off<&pm_settings::arena>, "on or off"},
};

int refuse(std::string_view what, std::string_view why) {
    const std::string line = std::string(name) + ": " + std::string(what) + ": " + std::string(why) + "\n";
    pm_write_all(2, line.data(), line.size());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    pm_settings settings = pm_settings_in_force();
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string_view arg = argv[i];
        const std::size_t equals = arg.find('=');
        if (equals == std::string_view::npos) return refuse(arg, "not field=value");
        const std::string_view key = arg.substr(0, equals);
        const field* found = nullptr;
        for (const field& f : fields)
            if (key == f.name) found = &f;
        if (found == nullptr) return refuse(arg, "no such setting");
        if (!found->set(settings, arg.substr(equals + 1)))
            return refuse(arg, std::string("the value must be ") + found->values);
    }
    if (i == argc) return refuse("usage", "toxwd_switched [field=value ...] -- [toxwd's arguments]");
    pm_set_settings(settings);
    // toxwd's arguments after the program's own name.
    argv[i] = argv[0];
    return toxwd_main(argc - i, argv + i);
}
