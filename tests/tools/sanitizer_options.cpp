// These test programs run on one thread; the lock-order reports that the thread sanitizer
// makes in them come from inside OpenCV's image decoders (their GDAL plug-in), not from
// quillet. Data races are still reported. Exported, so the sanitizer's runtime finds it.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options()
{
    return "detect_deadlocks=0";
}
