// A library for the run-time loading tests: two functions to bind, and a third one missing.
extern "C" {
__attribute__((visibility("default"))) int stub_one(void) {
        return 1;
}
__attribute__((visibility("default"))) int stub_two(int x) {
        return x * 2;
}
}
