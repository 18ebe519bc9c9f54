// Replays fuzz inputs without libFuzzer: every file of the corpus
// directories (or single files) named on the command line, and then a
// bounded number of deterministic mutations of each, so that the properties
// are exercised under the ordinary compiler as a plain test.
//
//     fuzz_<target>_replay [--mutations N] PATH...

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The input being run, written out when a property aborts (the only state a
// signal handler can reach).
const std::string* current = nullptr;

extern "C" void saveFailingInput(int) {
    int fd = ::open("fuzz-failure-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0 && current != nullptr) {
        ssize_t n = ::write(fd, current->data(), current->size());
        (void)n;
        ::close(fd);
    }
    static const char note[] = "failing input written to fuzz-failure-input\n";
    ssize_t n = ::write(2, note, sizeof note - 1);
    (void)n;
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
}

void run(const std::string& input) {
    current = &input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Small edits of the kinds a fuzzer makes: flip, insert, erase, duplicate a
// slice, or splice in bytes of another input.
std::string mutate(std::string s, const std::vector<std::string>& all, std::mt19937& rng) {
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 5) {
        case 0:
            if (!s.empty()) {
                s[at % s.size()] = static_cast<char>(s[at % s.size()] ^ (1 << (rng() % 8)));
            }
            break;
        case 1:
            s.insert(at, 1, static_cast<char>(rng() % 256));
            break;
        case 2:
            if (!s.empty()) {
                s.erase(at % s.size(), 1 + rng() % 8);
            }
            break;
        case 3:
            if (!s.empty()) {
                std::size_t from = rng() % s.size();
                std::size_t len = std::min<std::size_t>(1 + rng() % 16, s.size() - from);
                s.insert(at, s.substr(from, len));
            }
            break;
        default: {
            const std::string& other = all[rng() % all.size()];
            if (!other.empty()) {
                std::size_t from = rng() % other.size();
                s.insert(at, other.substr(from, 1 + rng() % 32));
            }
            break;
        }
        }
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    int mutations = 1000;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--mutations" && i + 1 < argc) {
            mutations = std::atoi(argv[++i]);
            continue;
        }
        std::filesystem::path p(arg);
        if (std::filesystem::is_directory(p)) {
            for (const auto& entry : std::filesystem::directory_iterator(p)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
        } else {
            files.push_back(p);
        }
    }
    std::sort(files.begin(), files.end());
    ::signal(SIGABRT, saveFailingInput);
    if (files.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 1;
    }
    std::vector<std::string> inputs;
    for (const auto& f : files) {
        inputs.push_back(readFile(f));
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::fprintf(stderr, "replaying %s\n", files[i].c_str());
        run(inputs[i]);
    }
    std::mt19937 rng(20240601);
    long mutated = 0;
    for (const std::string& seed : inputs) {
        for (int m = 0; m < mutations; ++m, ++mutated) {
            std::string input = mutate(seed, inputs, rng);
            run(input);
        }
    }
    std::printf("%zu inputs and %ld mutations replayed\n", inputs.size(), mutated);
    return 0;
}
