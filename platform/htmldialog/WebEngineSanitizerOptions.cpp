// Sanitizer defaults for programs that host the web engine: its prebuilt
// library frees some objects through a base of another size and keeps
// process-wide objects to the end, which the sanitizers would report as our
// faults. Compile this file into each such executable (not into a library:
// nothing would pull it in from there).
extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "new_delete_type_mismatch=0";
}

__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\n"
         "leak:libfontconfig.so\n";
}

}  // extern "C"
