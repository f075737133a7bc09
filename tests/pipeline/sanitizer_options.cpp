// A display buffer that cannot be had is asked of the heap as SIZE_MAX and must come back
// null; the sanitizers' allocators would otherwise stop the program at that request.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}
