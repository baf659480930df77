if(TARGET pelix-cli)
  pelix_add_test(tst_cli tst_cli.cpp)
  target_link_libraries(tst_cli PRIVATE pelixclioutput pelixpictureserver)
  target_compile_definitions(tst_cli PRIVATE PELIX_CLI="$<TARGET_FILE:pelix-cli>")
  add_dependencies(tst_cli pelix-cli)
  # The demo catalogue names its pictures on the fixed demo port.
  set_tests_properties(tst_cli PROPERTIES RESOURCE_LOCK demo-port)
endif()
