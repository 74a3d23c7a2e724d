// Marks what libgwlink.so exports; everything else in the library stays hidden.
#pragma once
#define GWLINK_API __attribute__((visibility("default")))
// A member of an exported class that only the library itself calls: not exported.
#define GWLINK_LOCAL __attribute__((visibility("hidden")))
