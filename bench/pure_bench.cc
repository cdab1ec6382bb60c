#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "channel/frame.h"
#include "events/utf8.h"

namespace {

/* A typical file report's text. */
std::string SampleEvent()
{
    return "{\"request_id\":\"1f2e3d4c-0000-4000-8000-0000a1b2c3d\",\"daduver\":\"5.2.60\",\"pid\":4242,"
           "\"php\":\"8.2.36\",\"sapi\":\"fpm-fcgi\",\"intercepted_function\":\"file_put_contents\","
           "\"cwd\":\"/srv/www\",\"time\":1797100000,\"request_start_time\":1797100000123,\"runtime_sec\":12,"
           "\"path\":\"/srv/www/uploads/a.php\",\"backtrace\":[{\"file\":\"/srv/www/index.php\",\"line\":10,"
           "\"function\":\"file_put_contents\",\"args\":[\"/srv/www/uploads/a.php\",\"<?php echo 1; \\\\\"]}],"
           "\"user_data\":{\"GET\":{\"q\":\"x\"}},\"url\":\"https://example/index.php\",\"ip\":\"203.0.113.9\"}";
}

void BM_BalanceCheck(benchmark::State &state)
{
    std::string text = SampleEvent();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CountBalancedBrackets(text.c_str()));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_BalanceCheck);

void BM_WriteFrame(benchmark::State &state)
{
    std::string text = SampleEvent();
    std::vector<uint8_t> frame(text.size() + VP_FRAME_OVERHEAD);
    for (auto _ : state) {
        vp_write_frame(frame.data(), VP_MSG_FILE, 0, text.data(), text.size(), VP_BELL);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_WriteFrame);

void BM_SanitizeUtf8(benchmark::State &state)
{
    std::string text(state.range(0), 'a');
    for (size_t i = 0; i < text.size(); i += 7) text[i] = (char)0xC3, i + 1 < text.size() ? text[i + 1] = (char)0xA9 : 0;
    std::vector<char> out(3 * text.size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vp_sanitize_utf8_into(text.data(), text.size(), out.data()));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_SanitizeUtf8)->Arg(32)->Arg(128)->Arg(4096);

}  // namespace
