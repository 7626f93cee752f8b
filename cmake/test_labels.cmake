# Every ctest entry carries one of these labels, so a developer can run a layer on its own:
#   unit       one module in process, no simulated world (loopback sockets allowed): seconds
#   component  in process against the simulated world, or a module against real outside peers
#              (tinyproxy, kubectl, Python's TLS and Kubernetes stacks)
#   e2e        the real binaries (manager, attach-sim) as processes, or the built image root
#   fault      e2e under injected faults
#   slow       waits that real time must pass (also carries its layer's label); the README's
#              test command leaves these out: `ctest -L slow` runs them
# A test given the `slow` label where it is defined keeps it; the layer label is added at the end
# of each folder by the rules below, from the test's name.

# Tests of one module that never start the world.
set(AA_UNIT_TESTS
  platform_base_test platform_log_test platform_runtime_test
  pkg_utils_test pkg_domainmetrics_test pkg_autoattachctx_test
  api_ingest_proto_test extension_framework_proxy_test service_framework_ctxlog_test
  extensions_clusters_v1alpha1_test internal_config_test cmd_manager_test)

function(aa_label_tests_here)
  get_directory_property(tests TESTS)
  foreach(t IN LISTS tests)
    if(t MATCHES "^fault_")
      set(layer fault)
    elseif(t MATCHES "^e2e_" OR t STREQUAL "deploy_image_check")
      set(layer e2e)
    elseif(t IN_LIST AA_UNIT_TESTS)
      set(layer unit)
    else()
      set(layer component)
    endif()
    set_property(TEST ${t} APPEND PROPERTY LABELS ${layer})
  endforeach()
endfunction()

# Labels this folder's tests once it has been read (called by the functions that add tests and
# by folders that add them by hand).
function(aa_schedule_test_labels)
  get_directory_property(scheduled AA_TEST_LABELS_SCHEDULED)
  if(NOT scheduled)
    set_directory_properties(PROPERTIES AA_TEST_LABELS_SCHEDULED TRUE)
    cmake_language(DEFER CALL aa_label_tests_here)
  endif()
endfunction()
