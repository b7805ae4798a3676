<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>EncoderSelector</name>
    <message>
        <source>编码器</source>
        <translation>Encoder</translation>
    </message>
    <message>
        <source>编码器%1  %2</source>
        <translation>Encoder %1  %2</translation>
    </message>
</context>
<context>
    <name>MessageBox</name>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
</context>
<context>
    <name>TAboutForm</name>
    <message>
        <source>关于...</source>
        <translation>About...</translation>
    </message>
    <message>
        <source>KavloHoxa接口</source>
        <translation>KavloHoxa Interface</translation>
    </message>
    <message>
        <source>版本</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>Copyright</source>
        <translation>Copyright</translation>
    </message>
    <message>
        <source>Company</source>
        <translation>Company</translation>
    </message>
    <message>
        <source>确定(&amp;O)</source>
        <translation>&amp;OK</translation>
    </message>
    <message>
        <source>版本 1.0.0.0</source>
        <translation>Version 1.0.0.0</translation>
    </message>
    <message>
        <source>版权所有 © 2024 砚川信息技术</source>
        <translation>Copyright © 2024 Yanchuan Information Technology</translation>
    </message>
    <message>
        <source>苏州砚川信息技术有限公司</source>
        <translation>Suzhou Yanchuan Information Technology Co., Ltd.</translation>
    </message>
    <message>
        <source>关于 %1</source>
        <translation>About %1</translation>
    </message>
</context>
<context>
    <name>TActivityFeed</name>
    <message numerus="yes">
        <source>… 另有 %n 行未显示</source>
        <translation>
            <numerusform>… %n line not shown</numerusform>
            <numerusform>… %n lines not shown</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>TChangePasswordForm</name>
    <message>
        <source>更改管理员密码</source>
        <translation>Change Administrator Password</translation>
    </message>
    <message>
        <source>新密码：</source>
        <translation>New password:</translation>
    </message>
    <message>
        <source>新密码确认：</source>
        <translation>Confirm new password:</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>您两次输入的密码不一致，请重新输入！</source>
        <translation>The two passwords do not match. Please enter them again.</translation>
    </message>
    <message>
        <source>管理员密码更改成功！</source>
        <translation>The administrator password has been changed.</translation>
    </message>
</context>
<context>
    <name>TCheckPasswordForm</name>
    <message>
        <source>请输入管理员密码</source>
        <translation>Enter the Administrator Password</translation>
    </message>
    <message>
        <source>密码：</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>密码错误 ！</source>
        <translation>Wrong password.</translation>
    </message>
</context>
<context>
    <name>TDoorlockTestForm</name>
    <message>
        <source>编码器%1忙，请稍后再试</source>
        <translation>Encoder %1 is busy; try again later</translation>
    </message>
    <message>
        <source>测试</source>
        <translation>Test</translation>
    </message>
    <message>
        <source>打开串口</source>
        <translation>Open Port</translation>
    </message>
    <message>
        <source>Beep</source>
        <translation>Beep</translation>
    </message>
    <message>
        <source>关闭串口</source>
        <translation>Close Port</translation>
    </message>
    <message>
        <source>楼号:</source>
        <translation>Building:</translation>
    </message>
    <message>
        <source>00</source>
        <translation>00</translation>
    </message>
    <message>
        <source>楼层:</source>
        <translation>Floor:</translation>
    </message>
    <message>
        <source>01</source>
        <translation>01</translation>
    </message>
    <message>
        <source>房号:</source>
        <translation>Room:</translation>
    </message>
    <message>
        <source>起始时间：</source>
        <translation>Valid from:</translation>
    </message>
    <message>
        <source>到</source>
        <translation>to</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Duplicate</translation>
    </message>
    <message>
        <source>写卡</source>
        <translation>Write Card</translation>
    </message>
    <message>
        <source>卡号</source>
        <translation>Card No.</translation>
    </message>
    <message>
        <source>读卡</source>
        <translation>Read Card</translation>
    </message>
    <message>
        <source>销卡</source>
        <translation>Erase Card</translation>
    </message>
</context>
<context>
    <name>THandTestForm</name>
    <message>
        <source>测试</source>
        <translation>Test</translation>
    </message>
    <message>
        <source>打开串口</source>
        <translation>Open Port</translation>
    </message>
    <message>
        <source>Beep</source>
        <translation>Beep</translation>
    </message>
    <message>
        <source>关闭串口</source>
        <translation>Close Port</translation>
    </message>
    <message>
        <source>楼号:</source>
        <translation>Building:</translation>
    </message>
    <message>
        <source>00</source>
        <translation>00</translation>
    </message>
    <message>
        <source>楼层:</source>
        <translation>Floor:</translation>
    </message>
    <message>
        <source>01</source>
        <translation>01</translation>
    </message>
    <message>
        <source>房号:</source>
        <translation>Room:</translation>
    </message>
    <message>
        <source>起始时间：</source>
        <translation>Valid from:</translation>
    </message>
    <message>
        <source>到</source>
        <translation>to</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Duplicate</translation>
    </message>
    <message>
        <source>写卡</source>
        <translation>Write Card</translation>
    </message>
    <message>
        <source>卡号</source>
        <translation>Card No.</translation>
    </message>
    <message>
        <source>读卡</source>
        <translation>Read Card</translation>
    </message>
    <message>
        <source>销卡</source>
        <translation>Erase Card</translation>
    </message>
</context>
<context>
    <name>TMainForm</name>
    <message>
        <source>KavloHoxa接口</source>
        <translation>KavloHoxa Interface</translation>
    </message>
    <message>
        <source>文件(&amp;F)</source>
        <translation>&amp;File</translation>
    </message>
    <message>
        <source>工具(&amp;T)</source>
        <translation>&amp;Tools</translation>
    </message>
    <message>
        <source>帮助(&amp;H)</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>退出(&amp;X)</source>
        <translation>E&amp;xit</translation>
    </message>
    <message>
        <source>选项(&amp;O)...</source>
        <translation>&amp;Options...</translation>
    </message>
    <message>
        <source>更改管理员密码(&amp;C)</source>
        <translation>&amp;Change Administrator Password</translation>
    </message>
    <message>
        <source>关于(&amp;A)...</source>
        <translation>&amp;About...</translation>
    </message>
    <message>
        <source>测试(&amp;T)</source>
        <translation>&amp;Test</translation>
    </message>
    <message>
        <source>KavloHoxa门锁接口</source>
        <translation>KavloHoxa Door Lock Interface</translation>
    </message>
    <message>
        <source>KavloHoxa公安接口</source>
        <translation>KavloHoxa Police Interface</translation>
    </message>
    <message>
        <source>KavloHoxa会员卡接口</source>
        <translation>KavloHoxa Member Card Interface</translation>
    </message>
    <message>
        <source>KavloHoxa手牌接口</source>
        <translation>KavloHoxa Hand Card Interface</translation>
    </message>
    <message>
        <source>编码器：未打开</source>
        <translation>Encoder: not open</translation>
    </message>
    <message>
        <source>编码器 %1：已打开</source>
        <translation>Encoder %1: open</translation>
    </message>
    <message>
        <source>编码器 %1：未打开（%2）</source>
        <translation>Encoder %1: not open (%2)</translation>
    </message>
    <message>
        <source>编码器 %1：自 %2 起无应答</source>
        <translation>Encoder %1: not answering since %2</translation>
    </message>
    <message>
        <source>编码器 %1：已关闭</source>
        <translation>Encoder %1: closed</translation>
    </message>
    <message>
        <source>编码器%1：未打开</source>
        <translation>Encoder %1: not open</translation>
    </message>
    <message>
        <source>编码器%1 %2：已打开</source>
        <translation>Encoder %1 %2: open</translation>
    </message>
    <message>
        <source>编码器%1 %2：未打开（%3）</source>
        <translation>Encoder %1 %2: not open (%3)</translation>
    </message>
    <message>
        <source>编码器%1 %2：自 %3 起无应答</source>
        <translation>Encoder %1 %2: not answering since %3</translation>
    </message>
    <message>
        <source>编码器%1 %2：已关闭</source>
        <translation>Encoder %1 %2: closed</translation>
    </message>
    <message>
        <source>FIAS链路：正在连接 %1</source>
        <translation>FIAS link: connecting to %1</translation>
    </message>
    <message>
        <source>FIAS链路：链路启动 %1</source>
        <translation>FIAS link: starting with %1</translation>
    </message>
    <message>
        <source>FIAS链路：已连通 %1</source>
        <translation>FIAS link: alive with %1</translation>
    </message>
    <message>
        <source>FIAS链路：已断开（%1），重连中</source>
        <translation>FIAS link: down (%1), connecting again</translation>
    </message>
    <message>
        <source>FIAS链路：已停止</source>
        <translation>FIAS link: stopped</translation>
    </message>
    <message>
        <source>FIAS链路：PMS 已结束链路，等待链路启动 %1</source>
        <translation>FIAS link: ended by the PMS, waiting for its link start %1</translation>
    </message>
    <message>
        <source>%1，自 %2</source>
        <translation>%1 since %2</translation>
    </message>
    <message>
        <source>编码器 %1/%2 已打开</source>
        <translation>Encoders open: %1/%2</translation>
    </message>
    <message>
        <source>监听：未启动</source>
        <translation>Listener: not started</translation>
    </message>
    <message>
        <source> - 运行中的服务 %1</source>
        <translation> - running service %1</translation>
    </message>
    <message>
        <source>运行中的服务已停止（%1），等待它再次启动</source>
        <translation>The running service stopped (%1); waiting for it to start again</translation>
    </message>
    <message>
        <source>监听端口 %1，PMS 连接 %2</source>
        <translation>Listening on port %1, PMS connections: %2</translation>
    </message>
    <message>
        <source>今日发卡 %1</source>
        <translation>Cards issued today: %1</translation>
    </message>
</context>
<context>
    <name>TMemberTestForm</name>
    <message>
        <source>测试</source>
        <translation>Test</translation>
    </message>
    <message>
        <source>打开串口</source>
        <translation>Open Port</translation>
    </message>
    <message>
        <source>Beep</source>
        <translation>Beep</translation>
    </message>
    <message>
        <source>关闭串口</source>
        <translation>Close Port</translation>
    </message>
    <message>
        <source>类型</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>酒店会员卡</source>
        <translation>Hotel member card</translation>
    </message>
    <message>
        <source>Kavlo联盟卡</source>
        <translation>Kavlo alliance card</translation>
    </message>
    <message>
        <source>卡号</source>
        <translation>Card No.</translation>
    </message>
    <message>
        <source>密码:</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>读卡</source>
        <translation>Read Card</translation>
    </message>
    <message>
        <source>写卡</source>
        <translation>Write Card</translation>
    </message>
    <message>
        <source>打印卡</source>
        <translation>Print Card</translation>
    </message>
</context>
<context>
    <name>TOptionForm</name>
    <message>
        <source>Orvane智能门锁</source>
        <translation>Orvane Smart Door Lock</translation>
    </message>
    <message>
        <source>设置端口  </source>
        <translation>Port  </translation>
    </message>
    <message>
        <source>COM1</source>
        <translation>COM1</translation>
    </message>
    <message>
        <source>COM2</source>
        <translation>COM2</translation>
    </message>
    <message>
        <source>COM3</source>
        <translation>COM3</translation>
    </message>
    <message>
        <source>COM4</source>
        <translation>COM4</translation>
    </message>
    <message>
        <source>COM5</source>
        <translation>COM5</translation>
    </message>
    <message>
        <source>COM6</source>
        <translation>COM6</translation>
    </message>
    <message>
        <source>COM7</source>
        <translation>COM7</translation>
    </message>
    <message>
        <source>自动读卡</source>
        <translation>Read cards automatically</translation>
    </message>
    <message>
        <source>修改</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>参数已经发生变化,请重新启动程序</source>
        <translation>The settings have changed. Please restart the program.</translation>
    </message>
</context>
<context>
    <name>TServiceLink</name>
    <message>
        <source>运行中的服务拒绝了连接：</source>
        <translation>The running service refused the connection: </translation>
    </message>
    <message>
        <source>已重新连接运行中的服务</source>
        <translation>Connected to the running service again</translation>
    </message>
    <message>
        <source>运行中的服务已停止；它再次启动后，窗口自动重新连接</source>
        <translation>The running service stopped; the window connects again once it is back</translation>
    </message>
    <message>
        <source>运行中的服务没有应答</source>
        <translation>The running service did not answer</translation>
    </message>
    <message>
        <source>运行中的服务已停止</source>
        <translation>The running service stopped</translation>
    </message>
    <message>
        <source>运行中的服务的应答无法识别</source>
        <translation>The running service's answer could not be read</translation>
    </message>
</context>
</TS>
