// Marks what libgwlink.so exports; everything else in the library stays hidden.
#pragma once
#define GWLINK_API __attribute__((visibility("default")))
