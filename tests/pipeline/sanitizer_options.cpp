// A display buffer that cannot be had is asked of the heap as SIZE_MAX and must come back
// null; the sanitizers' allocators would otherwise stop the program at that request. The
// runtime looks these up by name, so they stay visible despite the hidden default.
#define QUILLET_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

QUILLET_SANITIZER_HOOK const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

QUILLET_SANITIZER_HOOK const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}
