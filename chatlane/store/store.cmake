# chatlane_store: the Device record, the store interfaces, NoopStore and the
# handshake payloads.
add_library(chatlane_store device.cpp signal_adapters.cpp)
target_link_libraries(chatlane_store PUBLIC chatlane_types chatlane_keys chatlane_log chatlane_proto signal_protocol PRIVATE OpenSSL::Crypto)
velmo_test(chatlane_store_test SOURCES device_test.cpp LIBS chatlane_store)
