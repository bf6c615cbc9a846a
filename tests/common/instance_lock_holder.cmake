# A child process that takes an account's instance lock and keeps it until it
# is killed, so tests can see how the client treats an account in use elsewhere.
add_executable(instance_lock_holder ${CMAKE_CURRENT_LIST_DIR}/instance_lock_holder.cpp)
vl_warnings(instance_lock_holder)
target_link_libraries(instance_lock_holder PRIVATE vlgamelib)
if(TARGET common_tests)
  add_dependencies(common_tests instance_lock_holder)
endif()
