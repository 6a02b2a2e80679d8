torvane_unit_test(http2_test SOURCES http2_test.cpp DEPS torvane_http OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(http2_test PRIVATE HTTP2_FRAMES_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/http2_frames.py")
