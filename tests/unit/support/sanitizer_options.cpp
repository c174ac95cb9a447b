// Sanitizer defaults for the unit tests: an allocation that cannot be
// served returns NULL, as the C library's malloc does, so the tests of the
// library's out-of-memory paths run under the sanitizers too.
extern "C" {
const char *__asan_default_options();
const char *__tsan_default_options();
const char *__asan_default_options() { return "allocator_may_return_null=1"; }
const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
}
