if(TARGET pelixwindow)
  pelix_add_test(tst_mainwindow tst_mainwindow.cpp)
  target_link_libraries(tst_mainwindow PRIVATE pelixwindow)
endif()
