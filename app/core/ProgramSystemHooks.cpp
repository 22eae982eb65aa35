#include "core/ProgramSystemHooks.h"

#include "media/MVSubtitleCache.h"

namespace mv {

void ProgramSystemHooks::cleanSubtitleCache()
{
    MVSubtitleCache::sharedSubtitleCache().cleanCacheWithCompletionBlock();
}

} // namespace mv
