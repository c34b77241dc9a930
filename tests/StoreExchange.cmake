# A store written by one build of the engine and read by another: the Qt 5 and the Qt 6 build store
# the same bytes and read each other's stores whole. KIV_PEER_BUILD_DIR names the other build's tree
# (the test command builds Qt 5 first, then Qt 6 with the Qt 5 tree as its peer); without it the
# checks run this build against itself.
set(KIV_PEER_BUILD_DIR "" CACHE PATH "Build tree of the engine for the other Qt major, for the cross-build store checks")

add_executable(kiv_store_exchange ${CMAKE_CURRENT_SOURCE_DIR}/exchange/StoreExchange.cpp)
target_link_libraries(kiv_store_exchange PRIVATE KivDataBaseEngine KivUtils KivStoreFiles KivSqlCipherCppEngine
    ${KIV_QT}::Core)
kiv_strict_warnings(kiv_store_exchange)

set(_kiv_this_name Qt${KIV_QT_MAJOR_VERSION})
if(KIV_PEER_BUILD_DIR)
    load_cache(${KIV_PEER_BUILD_DIR} READ_WITH_PREFIX _kiv_peer_ KIV_QT_MAJOR_VERSION)
    set(_kiv_peer_name Qt${_kiv_peer_KIV_QT_MAJOR_VERSION})
    set(_kiv_peer ${KIV_PEER_BUILD_DIR}/tests/kiv_store_exchange)
else()
    set(_kiv_peer_name ${_kiv_this_name}Again)
    set(_kiv_peer $<TARGET_FILE:kiv_store_exchange>)
endif()
set(_kiv_exchange bash ${CMAKE_CURRENT_SOURCE_DIR}/exchange/exchange.sh)
add_test(NAME StoreExchange.${_kiv_peer_name}Writes${_kiv_this_name}Reads
    COMMAND ${_kiv_exchange} peer-writes $<TARGET_FILE:kiv_store_exchange> ${_kiv_peer})
add_test(NAME StoreExchange.${_kiv_this_name}Writes${_kiv_peer_name}Reads
    COMMAND ${_kiv_exchange} this-writes $<TARGET_FILE:kiv_store_exchange> ${_kiv_peer})
add_test(NAME StoreExchange.${_kiv_this_name}And${_kiv_peer_name}StoreTheSameBytes
    COMMAND ${_kiv_exchange} same-bytes $<TARGET_FILE:kiv_store_exchange> ${_kiv_peer})
