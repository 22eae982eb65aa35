#pragma once

#include "core/SystemHooks.h"

namespace mv {

// The program's side services behind the controller's hooks: those that exist so far do their
// work here, the others keep the do-nothing defaults.
class ProgramSystemHooks : public SystemHooks
{
public:
    // Removes cached subtitles whose media files are gone, on the cache's own queue.
    void cleanSubtitleCache() override;
};

} // namespace mv
