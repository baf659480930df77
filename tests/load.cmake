if(TARGET pelixwindow)
  pelix_add_test(tst_load tst_load.cpp)
  target_link_libraries(tst_load PRIVATE pelixwindow pelixpictureserver)
  # Bounded: about 10 s normally, a few times that under the sanitizers.
  set_tests_properties(tst_load PROPERTIES TIMEOUT 120)
endif()
