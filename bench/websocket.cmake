add_executable(websocket_load ${CMAKE_CURRENT_LIST_DIR}/websocket_load.cpp)
target_link_libraries(websocket_load PRIVATE OpenSSL::Crypto Threads::Threads)
