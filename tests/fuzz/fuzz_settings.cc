/* The settings reader on any text: no crash, no leak, and every setting it
 * leaves within its range. */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "channel/settings.h"
#include "host/globals.h"

namespace {

// Stands in for the host's invalidation and reports success every time, so the reader goes on
// without touching any file.
bool FakeInvalidate(const char *path)
{
    (void)path;
    return true;
}

// Aborts when the reader hands over more hook names than VP_RASP_SLOTS holds.
void FakeApplyHookList(const char names[][VP_RASP_NAME_SIZE], uint32_t count)
{
    (void)names;
    if (count > VP_RASP_SLOTS) abort();
}

const vp_settings_host kFakeHost = {FakeInvalidate, FakeApplyHookList};

// True only when a NUL lies inside the buffer, so reading the field as a C string stays within its
// array.
bool Terminated(const char *text, size_t size)
{
    return memchr(text, '\0', size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The static initialiser registers the fake host on the first input only; later inputs reuse
    // it.
    static bool once = [] {
        vp_settings_register_host(&kFakeHost);
        return true;
    }();
    (void)once;
    // Copied so the reader gets NUL-terminated text; an embedded NUL byte ends what it reads.
    const std::string text(reinterpret_cast<const char *>(data), size);
    GetSettingsFromJson(text.c_str());
    if (VPG(hooked_rasp_function_count) > VP_RASP_SLOTS) abort();
    if (!Terminated(VPG(agent_id), sizeof(VPG(agent_id)))) abort();
    if (!Terminated(VPG(rasp_ruleset_version), sizeof(VPG(rasp_ruleset_version)))) abort();
    if (!Terminated(VPG(on_disk_rasp_dir), sizeof(VPG(on_disk_rasp_dir)))) abort();
    if (!Terminated(VPG(on_disk_rasp_file), sizeof(VPG(on_disk_rasp_file)))) abort();
    if (VPG(send_self_deletion) > 1 || VPG(send_self_mutation) > 1 || VPG(rinit_enabled) > 1) abort();
    return 0;
}
