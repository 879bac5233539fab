# The USB streaming benchmark drives the session through the simulated USB
# device of the tests (there is no USB on the build machines); the benchmark
# targets are made after this file is read, hence the deferred call.
if(SORVANTA_BUILD_BENCH)
  function(sorvanta_serial_bench_support)
    if(TARGET usb_stream_bench)
      target_sources(usb_stream_bench PRIVATE
        ${CMAKE_SOURCE_DIR}/tests/support/fake_usb_device.cpp
        ${CMAKE_SOURCE_DIR}/tests/support/pty_pair.cpp)
      target_include_directories(usb_stream_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    endif()
  endfunction()
  cmake_language(DEFER CALL sorvanta_serial_bench_support)
endif()
