# The bridge's usage record: portable codec and events, built for both
# toolchains; the registry side for Windows only. Included by the bridge's
# CMakeLists.txt.
add_library(kx_usage_record STATIC usage_record.cpp)
target_link_libraries(kx_usage_record PUBLIC kx_testapp_headers PRIVATE kx_warnings)
# The scrambler truncates a sine: no value-changing floating-point shortcuts.
target_compile_options(kx_usage_record PRIVATE -fno-fast-math -ffp-contract=off)

if(WIN32)
  # The usage record in the registry, for the bridge's worker.
  add_library(kx_usage_record_store STATIC usage_record_store.cpp)
  target_link_libraries(kx_usage_record_store PUBLIC kx_usage_record PRIVATE kx_warnings)
endif()
